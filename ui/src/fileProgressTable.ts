import type { DownloadProgress } from './records';

/** A file of the running download that is not yet complete, as its bar shows it. */
export interface RunningFile {
  readonly file: string;
  readonly current: number;
  readonly total: number;
  /** Place in the order of first events. */
  readonly arrival: number;
}

/**
 * The file table of one download. An install can hold thousands of files but only a few run at
 * once, so the complete ones are kept apart: an event and a look at the running files cost the
 * same whatever the number of files seen so far.
 */
export class FileProgressTable {
  private readonly arrivals = new Map<string, number>();
  /** The files not yet complete, in order of arrival. */
  private running = new Map<string, RunningFile>();

  /** Applies one event; answers whether the running files changed. */
  record({ file, current, total }: DownloadProgress): boolean {
    let arrival = this.arrivals.get(file);
    const firstEvent = arrival === undefined;
    if (arrival === undefined) {
      arrival = this.arrivals.size;
      this.arrivals.set(file, arrival);
    }
    const known = this.running.get(file);
    if (current === total) return known !== undefined && this.running.delete(file);
    if (known !== undefined && known.current === current && known.total === total) return false;
    const entry: RunningFile = { file, current, total, arrival };
    // A known running file keeps its place, and a new file is the latest arrival of all.
    if (known !== undefined || firstEvent) this.running.set(file, entry);
    else this.reinsert(entry);
    return true;
  }

  /** The running files in order of first arrival. */
  runningFiles(): RunningFile[] {
    return Array.from(this.running.values());
  }

  // A file that was complete and runs again (a download part starting it afresh) returns to its
  // first place; only the few running files are re-ordered.
  private reinsert(entry: RunningFile): void {
    const files = [...this.running.values(), entry].sort((a, b) => a.arrival - b.arrival);
    this.running = new Map(files.map((running) => [running.file, running]));
  }
}
