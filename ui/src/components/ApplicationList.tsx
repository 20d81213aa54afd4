import { useState } from 'react';
import { Flex } from '@mantine/core';
import { Dialog } from '../Dialog';
import type { ApplicationMeta } from '../records';
import { useCommand } from '../useCommand';
import { ApplicationCard } from './ApplicationCard';
import { ApplicationDetail } from './ApplicationDetail';

interface Selection {
  entry: ApplicationMeta;
  opened: boolean;
  /** Counts openings so that every opening makes the detail afresh. */
  opening: number;
}

const DETAIL_STYLES = {
  content: { display: 'flex', flexDirection: 'column' },
  body: { flex: '1 1 auto', minHeight: 0, display: 'flex', flexDirection: 'column' },
} as const;

export function ApplicationList() {
  const catalogue = useCommand<ApplicationMeta[]>('get_available_applications');
  // The entry is kept after closing so that the dialog keeps its content while it fades out.
  const [selection, setSelection] = useState<Selection | null>(null);
  const select = (entry: ApplicationMeta) =>
    setSelection((previous) => ({ entry, opened: true, opening: (previous?.opening ?? 0) + 1 }));
  const clear = () => setSelection((previous) => previous && { ...previous, opened: false });
  return (
    <>
      <Flex p="sm" gap={0} wrap="nowrap">
        {catalogue.data?.map((entry, index) => (
          <ApplicationCard key={`${index}:${entry.id}`} entry={entry} open={() => select(entry)} />
        ))}
      </Flex>
      {/* 90 % of the window: a percentage would be of the space inside the dialog's side margins.
          Its body takes the height that the header leaves, and the detail no more than that. */}
      <Dialog opened={selection?.opened ?? false} onClose={clear} centered size="90vw" styles={DETAIL_STYLES}>
        {selection && <ApplicationDetail key={selection.opening} entry={selection.entry} />}
      </Dialog>
    </>
  );
}
