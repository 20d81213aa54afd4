import { useEffect, useId, useState, useSyncExternalStore } from 'react';
import { Modal, useMantineEnv, type ModalProps } from '@mantine/core';

// The library lets every open modal react to Escape; a dialog opened over another would then
// close both. Only the dialog opened last takes Escape as its close request.
//
// The library's own `Modal.Stack` does this too, and the focus, Escape and real-input tests pass
// with it, but it is built for dialogs that replace one another, not for one opened over another:
// - it hides every dialog but the top one (its content at opacity 0), so the detail would vanish
//   under its progress dialog and its confirmation, which open over it;
// - it keeps only the top dialog's overlay and drops the one below at once, while ours fade in and
//   out for 200 ms: the page behind would flash bright whenever a dialog opens over another or
//   closes;
// - it takes a dialog off the stack only when the dialog's `opened` turns false, which here comes
//   200 ms late (the dialog fades out first), so a closing dialog would keep Escape and the focus.
// Each would need an override of the library's styles or state; this stack is shorter.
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

/** How long a dialog scales and fades in or out. */
export const DIALOG_TRANSITION_MS = 200;

/**
 * A dialog that stays in the page while it fades out. The library's own transition puts a dialog
 * into the page only two frames after it opens, which on a busy software-rendered page is long
 * after the click; here it is in the page from the click's own render, and its scale-and-fade
 * runs as a style-sheet animation (styles.css).
 */
function useFadingOut(opened: boolean): boolean {
  const env = useMantineEnv();
  const [fading, setFading] = useState(false);
  const [wasOpened, setWasOpened] = useState(opened);
  if (wasOpened !== opened) {
    setWasOpened(opened);
    setFading(!opened && env !== 'test');
  }
  useEffect(() => {
    if (!fading) return;
    const timer = setTimeout(() => setFading(false), DIALOG_TRANSITION_MS);
    return () => clearTimeout(timer);
  }, [fading]);
  return fading;
}

/** A modal dialog; Escape closes only the topmost open one. */
export function Dialog({ opened, className, ...props }: ModalProps) {
  const id = useId();
  const top = useSyncExternalStore(subscribeOpenDialogs, topDialog);
  const fading = useFadingOut(opened);
  useEffect(() => {
    if (!opened) return;
    setOpenDialogs([...openDialogs, id]);
    return () => setOpenDialogs(openDialogs.filter((dialog) => dialog !== id));
  }, [opened, id]);
  return (
    <Modal
      opened={opened || fading}
      {...props}
      className={[className, fading ? 'dialog-closing' : 'dialog-open'].filter(Boolean).join(' ')}
      transitionProps={{ duration: 0 }}
      closeOnEscape={opened && top === id}
    />
  );
}
