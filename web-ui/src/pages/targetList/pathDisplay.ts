/** The last segment of a folder path, for the cell's first line. */
export function lastPathSegment(path: string): string {
  const parts = path.split(/[\\/]+/).filter(Boolean);
  return parts.at(-1) ?? path;
}

/** A path of more than 40 characters is shown as "..." and its last 40. */
export function shortenPath(path: string, max = 40): string {
  return path.length > max ? `...${path.slice(-max)}` : path;
}
