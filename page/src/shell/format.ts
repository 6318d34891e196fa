const GIB = 1024 * 1024 * 1024;
const MIB = 1024 * 1024;

/** A byte count as "x.xx GB" from one GiB up, else "x.xx MB". */
export function formatTraffic(bytes: number): string {
  const gib = bytes / GIB;
  if (gib >= 1) return `${gib.toFixed(2)} GB`;
  return `${(bytes / MIB).toFixed(2)} MB`;
}
