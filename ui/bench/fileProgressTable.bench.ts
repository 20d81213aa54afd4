// What one progress event costs the page's file table, by the number of files that the table
// already holds (complete ones, as on a many-file install); the cost should not grow with it.
//   cd ui && npx vitest bench --run bench/
import { bench, describe } from 'vitest';
import { FileProgressTable } from '../src/fileProgressTable';

function tableHolding(files: number): FileProgressTable {
  const table = new FileProgressTable();
  for (let i = 0; i < files; i++) {
    table.record({ file: `done-${i}`, current: 0, total: 4096 });
    table.record({ file: `done-${i}`, current: 4096, total: 4096 });
  }
  return table;
}

describe.each([0, 3000, 10000])('one event and a look at the running files, %i files in the table', (files) => {
  const table = tableHolding(files);
  let step = 0;
  bench('event', () => {
    // Four parts, as a download runs them, each writing one more chunk.
    step += 1;
    table.record({ file: `running-${step % 4}`, current: step, total: Number.MAX_SAFE_INTEGER });
    table.runningFiles();
  });
});
