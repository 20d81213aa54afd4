import { useEffect, useId, useSyncExternalStore } from 'react';
import { Modal, type ModalProps } from '@mantine/core';

// The library lets every open modal react to Escape; a dialog opened over another would then
// close both. Only the dialog opened last takes Escape as its close request.
let openDialogs: readonly string[] = [];
const listeners = new Set<() => void>();

function setOpenDialogs(next: readonly string[]) {
  openDialogs = next;
  for (const listener of listeners) listener();
}

function subscribeOpenDialogs(listener: () => void) {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

function topDialog(): string | undefined {
  return openDialogs[openDialogs.length - 1];
}

/** A modal dialog; Escape closes only the topmost open one. */
export function Dialog({ opened, ...props }: ModalProps) {
  const id = useId();
  const top = useSyncExternalStore(subscribeOpenDialogs, topDialog);
  useEffect(() => {
    if (!opened) return;
    setOpenDialogs([...openDialogs, id]);
    return () => setOpenDialogs(openDialogs.filter((dialog) => dialog !== id));
  }, [opened, id]);
  return <Modal opened={opened} {...props} closeOnEscape={top === id} />;
}
