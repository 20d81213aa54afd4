import { memo, useEffect, useState } from 'react';
import { Progress, Stack, Text } from '@mantine/core';
import { subscribe } from '../bridge';
import { formatBytes } from '../formatBytes';
import { INSTALL_PROGRESS_EVENT, type ApplicationMeta, type DownloadProgress } from '../records';

interface FileProgress {
  current: number;
  total: number;
}

/** Files in the order of their first event (a Map keeps insertion order on replacement). */
type FileTable = ReadonlyMap<string, FileProgress>;

function isDownloadProgress(payload: unknown): payload is DownloadProgress {
  if (typeof payload !== 'object' || payload === null) return false;
  const { file, current, total } = payload as Record<string, unknown>;
  return typeof file === 'string' && Number.isFinite(current) && Number.isFinite(total);
}

function withProgress(table: FileTable, { file, current, total }: DownloadProgress): FileTable {
  const known = table.get(file);
  if (known !== undefined && known.current === current && known.total === total) return table;
  return new Map(table).set(file, { current, total });
}

// A row is drawn again only when its own numbers change.
const FileBar = memo(function FileBar({ current, total }: FileProgress) {
  // A length that is unknown (0) or already passed gives no meaningful share: clamp it.
  const done = total > 0 ? Math.min(Math.max(current / total, 0), 1) * 100 : 0;
  return (
    <>
      <Text size="sm" m={0}>
        {formatBytes(total)}
      </Text>
      <Progress.Root size="xl" m={0}>
        <Progress.Section value={done} striped animated>
          <Progress.Label>{formatBytes(current)}</Progress.Label>
        </Progress.Section>
        <Progress.Section value={100 - done} color="gray" striped animated>
          <Progress.Label>{formatBytes(Math.max(total - current, 0))}</Progress.Label>
        </Progress.Section>
      </Progress.Root>
    </>
  );
});

/** One bar for each file of the running install or update that is not yet complete. */
export function InstallProgress({ entry }: { entry: ApplicationMeta }) {
  const [files, setFiles] = useState<FileTable>(() => new Map());

  useEffect(() => {
    let closed = false;
    let release: (() => void) | undefined;
    subscribe(INSTALL_PROGRESS_EVENT + entry.id, (payload) => {
      if (closed || !isDownloadProgress(payload)) return;
      setFiles((table) => withProgress(table, payload));
    }).then(
      (releaseSubscription) => {
        // The dialog may have closed while the subscription was being set up.
        if (closed) releaseSubscription();
        else release = releaseSubscription;
      },
      () => undefined,
    );
    return () => {
      closed = true;
      release?.();
    };
  }, [entry.id]);

  return (
    <Stack w="100%" gap="md">
      {[...files]
        .filter(([, progress]) => progress.current !== progress.total)
        .map(([file, { current, total }]) => (
          <FileBar key={file} current={current} total={total} />
        ))}
    </Stack>
  );
}
