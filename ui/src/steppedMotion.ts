import { useEffect } from 'react';

// Moving stripes and spinners are moved in steps of a few pixels, 10 times a second, instead of
// by animations that run every frame: the page is painted by the processor, and each step paints
// the moving parts again, so ten steps a second paint far less often than every frame would. One
// ticker serves every moving part of the page (so that their steps share frames) and runs only
// while one is shown; it sets the transform of each stripe layer and the angle of each button
// spinner (applied by styles.css) on those elements alone, so that nothing else is restyled.
const STEP_MS = 100;
const STRIPES_PX_PER_SECOND = 40; // two periods of the 20 px stripes
const SPINNER_TURN_MS = 1200;

let users = 0;
let timer: ReturnType<typeof setInterval> | undefined;

function step(): void {
  const now = performance.now();
  const offset = `translateX(${Math.round(((now / 1000) * STRIPES_PX_PER_SECOND) % 40)}px)`;
  for (const layer of document.querySelectorAll<HTMLElement>('.moving-stripes-layer')) layer.style.transform = offset;
  const angle = `${Math.round(((now % SPINNER_TURN_MS) / SPINNER_TURN_MS) * 360)}deg`;
  for (const spinner of document.querySelectorAll<HTMLElement>('.mantine-Button-loader .mantine-Loader-root')) {
    spinner.style.setProperty('--spinner-angle', angle);
  }
}

/** Keeps the page's moving parts moving while the calling component shows one (active). */
export function useSteppedMotion(active = true): void {
  useEffect(() => {
    if (!active) return;
    users += 1;
    if (users === 1) {
      step();
      timer = setInterval(step, STEP_MS);
    }
    return () => {
      users -= 1;
      if (users === 0) {
        clearInterval(timer);
        timer = undefined;
      }
    };
  }, [active]);
}
