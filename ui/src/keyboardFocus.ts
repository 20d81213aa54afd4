// Keyboard focus as in a desktop window: Tab and Shift+Tab go round the page's controls instead of
// leaving the web view (from where no key brings focus back), and when the focused control of a
// dialog leaves the page (an action's button replaced when the action ends), focus moves to a
// control of that dialog rather than to the page behind it.

const TABBABLE = 'button:not(:disabled), a[href], input:not(:disabled), select:not(:disabled), textarea:not(:disabled), [tabindex]:not([tabindex="-1"])';
const DIALOG = '[role="dialog"]';

function tabbables(scope: ParentNode): HTMLElement[] {
  return [...scope.querySelectorAll<HTMLElement>(TABBABLE)].filter(
    (element) => element.tabIndex >= 0 && element.getClientRects().length > 0 && element.closest('[inert], [aria-hidden="true"]') === null,
  );
}

/** The dialog on top: the one last put into the page that is not fading out. */
function topDialog(page: Document): HTMLElement | undefined {
  const dialogs = [...page.querySelectorAll<HTMLElement>(DIALOG)].filter((dialog) => dialog.closest('.dialog-closing') === null);
  return dialogs[dialogs.length - 1];
}

function isTab(event: KeyboardEvent): boolean {
  // Shift+Tab reaches the page with the key mended by the bridge; the code is Tab either way.
  return (event.key === 'Tab' || event.code === 'Tab') && !event.altKey && !event.ctrlKey && !event.metaKey;
}

/** Tab past the last control of the page goes to the first, Shift+Tab before the first to the last. */
function wrapTab(page: Document, event: KeyboardEvent): void {
  // A dialog's focus trap has already kept the focus inside the dialog.
  if (event.defaultPrevented || !isTab(event)) return;
  const controls = tabbables(topDialog(page) ?? page.body);
  if (controls.length === 0) return;
  const first = controls[0];
  const last = controls[controls.length - 1];
  const active = page.activeElement;
  const outside = active === null || active === page.body || !controls.some((control) => control === active || control.contains(active));
  if (event.shiftKey && (active === first || outside)) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && (active === last || outside)) {
    event.preventDefault();
    first.focus();
  }
}

export function installKeyboardFocus(page: Document): void {
  page.addEventListener('keydown', (event) => wrapTab(page, event));

  // Into the dialog on top, not the one the lost control lay in: the press that opens a dialog
  // over another can take the pressed button's focus only later (the button turns busy), and the
  // dialog below takes no keys while one lies over it.
  const regainFocus = () => {
    if (page.activeElement !== null && page.activeElement !== page.body) return;
    const dialog = topDialog(page);
    if (dialog === undefined) return;
    (tabbables(dialog)[0] ?? dialog).focus({ preventScroll: true });
  };
  new MutationObserver(regainFocus).observe(page.body, { childList: true, subtree: true });
}
