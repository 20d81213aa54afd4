import { describe, expect, it } from 'vitest';
import { FileProgressTable } from '../src/fileProgressTable';

type Event = [file: string, current: number, total: number];

function run(events: Event[]) {
  const table = new FileProgressTable();
  const changed = events.map(([file, current, total]) => table.record({ file, current, total }));
  return { changed, running: table.runningFiles().map(({ file, current, total }) => [file, current, total]) };
}

describe('FileProgressTable', () => {
  it.each<{ name: string; events: Event[]; running: Event[]; changed: boolean[] }>([
    {
      name: 'files in order of their first event, each with its latest numbers',
      events: [['a', 1, 9], ['b', 2, 9], ['a', 5, 9]],
      running: [['a', 5, 9], ['b', 2, 9]],
      changed: [true, true, true],
    },
    {
      name: 'a complete file leaves; an empty one never shows; a repeated event changes nothing',
      events: [['a', 1, 9], ['z', 0, 0], ['b', 2, 9], ['b', 2, 9], ['a', 9, 9], ['a', 9, 9]],
      running: [['b', 2, 9]],
      changed: [true, false, true, false, true, false],
    },
    {
      name: 'a file that runs again after completing returns to its first place',
      events: [['a', 9, 9], ['b', 1, 9], ['c', 1, 9], ['a', 0, 9], ['b', 9, 9], ['b', 3, 9]],
      running: [['a', 0, 9], ['b', 3, 9], ['c', 1, 9]],
      changed: [false, true, true, true, true, true],
    },
    {
      name: 'a length that is unknown or passed still shows',
      events: [['a', 5, 0], ['b', 12, 9]],
      running: [['a', 5, 0], ['b', 12, 9]],
      changed: [true, true],
    },
  ])('$name', ({ events, running, changed }) => {
    expect(run(events)).toEqual({ changed, running });
  });

  it('keeps the order of first arrival across thousands of complete files', () => {
    const events: Event[] = [['first', 0, 100]];
    for (let i = 0; i < 5000; i++) events.push([`f${i}`, 0, 4], [`f${i}`, 4, 4]);
    events.push(['f10', 1, 4], ['last', 0, 7], ['first', 50, 100]);
    expect(run(events).running).toEqual([['first', 50, 100], ['f10', 1, 4], ['last', 0, 7]]);
  });
});
