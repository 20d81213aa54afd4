import { memo, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { Progress, Stack, Text } from '@mantine/core';
import { subscribe } from '../bridge';
import { FileProgressTable, type RunningFile } from '../fileProgressTable';
import { formatBytes } from '../formatBytes';
import { useSteppedMotion } from '../steppedMotion';
import { INSTALL_PROGRESS_EVENT, type ApplicationMeta, type DownloadProgress } from '../records';

function isDownloadProgress(payload: unknown): payload is DownloadProgress {
  if (typeof payload !== 'object' || payload === null) return false;
  const { file, current, total } = payload as Record<string, unknown>;
  return typeof file === 'string' && Number.isFinite(current) && Number.isFinite(total);
}

// The stripes lie on a layer of their own that slides along in steps, so that the bar is painted
// again only at each step (see styles.css).
function StripedSection({ value, color, label }: { value: number; color?: string; label: string }) {
  return (
    <Progress.Section value={value} color={color} className="moving-stripes">
      <span className="moving-stripes-layer" aria-hidden="true" />
      <Progress.Label>{label}</Progress.Label>
    </Progress.Section>
  );
}

// A row is drawn again only when its own numbers change.
const FileBar = memo(function FileBar({ current, total }: { current: number; total: number }) {
  // A length that is unknown (0) or already passed gives no meaningful share: clamp it.
  const done = total > 0 ? Math.min(Math.max(current / total, 0), 1) * 100 : 0;
  useSteppedMotion();
  return (
    <>
      <Text size="sm" m={0}>
        {formatBytes(total)}
      </Text>
      {/* The width moves at once: an eased move would draw every frame of a slow download. */}
      <Progress.Root size="xl" m={0} transitionDuration={0}>
        <StripedSection value={done} label={formatBytes(current)} />
        <StripedSection value={100 - done} color="gray" label={formatBytes(Math.max(total - current, 0))} />
      </Progress.Root>
    </>
  );
});

/**
 * The running files of the download, drawn at most once per frame however many events arrive in
 * it: every event goes into the table at once, and the frame draws the table as it then stands.
 */
function useRunningFiles(appId: string): RunningFile[] {
  const [files, setFiles] = useState<RunningFile[]>([]);
  useEffect(() => {
    const table = new FileProgressTable();
    let closed = false;
    let frame: number | undefined;
    let release: (() => void) | undefined;
    const draw = () => {
      frame = undefined;
      setFiles(table.runningFiles());
    };
    subscribe(INSTALL_PROGRESS_EVENT + appId, (payload) => {
      if (closed || !isDownloadProgress(payload)) return;
      if (table.record(payload) && frame === undefined) frame = requestAnimationFrame(draw);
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
      if (frame !== undefined) cancelAnimationFrame(frame);
      release?.();
    };
  }, [appId]);
  return files;
}

/** One bar for each file of the running install or update that is not yet complete. */
export function InstallProgress({ entry }: { entry: ApplicationMeta }) {
  const files = useRunningFiles(entry.id);
  // The view never gets lower while the dialog is open: a bar that ends leaves its room, so that
  // the centred dialog does not move and the bars above stay where they are.
  const view = useRef<HTMLDivElement>(null);
  const tallest = useRef(0);
  useLayoutEffect(() => {
    const element = view.current;
    if (element === null) return;
    const height = element.getBoundingClientRect().height;
    if (height > tallest.current) {
      tallest.current = height;
      element.style.minHeight = `${height}px`;
    }
  }, [files]);

  return (
    <Stack ref={view} w="100%" gap="md" justify="flex-start">
      {files.map(({ file, current, total }) => (
        <FileBar key={file} current={current} total={total} />
      ))}
    </Stack>
  );
}
