// WebKitGTK hands Shift+Tab to the page with the key "Unidentified" (the X keysym is ISO_Left_Tab)
// and the code "Tab", so whatever waits for the key "Tab" (a dialog's focus trap above all) misses
// it while the browser still moves focus backwards. Before any listener of the page sees such an
// event, it gets its proper key back.

function mend(event: Event): void {
  const key = event as KeyboardEvent;
  if (key.code === 'Tab' && key.key === 'Unidentified') Object.defineProperty(key, 'key', { value: 'Tab' });
}

/** Mends the key of back-tab events for every listener of the page; target is the page's window. */
export function mendBackTab(target: EventTarget): void {
  // Capturing listeners on the window run before any other the page adds later.
  target.addEventListener('keydown', mend, true);
  target.addEventListener('keyup', mend, true);
}
