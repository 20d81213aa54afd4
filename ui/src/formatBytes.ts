const UNITS = ['Bytes', 'KB', 'MB', 'GB', 'TB'] as const;

/** Text for a non-negative whole number of bytes, e.g. "1023 Bytes", "1.50 KB". */
export function formatBytes(bytes: number): string {
  if (bytes === 0) return '0 Byte';
  // Sizes of a petabyte and more stay in the largest unit.
  const index = Math.min(Math.floor(Math.log(bytes) / Math.log(1024)), UNITS.length - 1);
  if (index === 0) return `${bytes} Bytes`;
  return `${(bytes / 1024 ** index).toFixed(2)} ${UNITS[index]}`;
}
