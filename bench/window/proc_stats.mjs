// What the window benchmarks read of the launcher's processes from /proc: CPU time, per thread
// too, and which processes belong to the launcher under test (bench/window and bench/page).
import { readFile, readdir } from 'node:fs/promises';

export const TICKS = 100; // clock ticks per second of /proc/PID/stat on Linux

// The fields after the process name of a /proc stat line.
const statFields = (stat) => stat.slice(stat.lastIndexOf(')') + 2).split(' ');

// CPU ticks (user + system) of a process.
export async function cpuTicks(pid) {
  const fields = statFields(await readFile(`/proc/${pid}/stat`, 'utf8'));
  return Number(fields[11]) + Number(fields[12]);
}

// CPU seconds (user + system) of a process.
export async function cpuSeconds(pid) {
  return (await cpuTicks(pid)) / TICKS;
}

// CPU ticks per thread name of a process.
export async function threadTicks(pid) {
  const byName = {};
  for (const tid of await readdir(`/proc/${pid}/task`).catch(() => [])) {
    try {
      const stat = await readFile(`/proc/${pid}/task/${tid}/stat`, 'utf8');
      const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')).replace(/-\d+$/, '');
      const fields = statFields(stat);
      byName[name] = (byName[name] ?? 0) + Number(fields[11]) + Number(fields[12]);
    } catch {
      // thread gone
    }
  }
  return byName;
}

// Every process below root, with its name.
export async function processesBelow(root) {
  const parents = new Map();
  for (const entry of await readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const stat = await readFile(`/proc/${entry}/stat`, 'utf8').catch(() => undefined);
    if (stat === undefined) continue;
    const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
    parents.set(Number(entry), { parent: Number(statFields(stat)[1]), name });
  }
  const below = [];
  const walk = (pid) => {
    for (const [child, info] of parents) {
      if (info.parent === pid) {
        below.push({ pid: child, name: info.name });
        walk(child);
      }
    }
  };
  walk(root);
  return below;
}

// The processes whose name starts with prefix and that run on the given X display.
export async function processesOnDisplay(prefix, display) {
  const found = [];
  for (const name of await readdir('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const comm = (await readFile(`/proc/${name}/comm`, 'utf8')).trim();
      if (!comm.startsWith(prefix)) continue;
      const env = (await readFile(`/proc/${name}/environ`, 'utf8')).split('\0');
      if (env.includes(`DISPLAY=${display}`)) found.push(Number(name));
    } catch {
      // gone or not ours
    }
  }
  return found;
}
