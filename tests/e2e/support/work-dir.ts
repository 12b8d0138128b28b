import { createHash } from 'node:crypto';
import { mkdirSync, rmSync } from 'node:fs';
import { homedir } from 'node:os';
import path from 'node:path';

// Test folders live under build/test-work, never the system temporary folder. The program's
// scanner skips every file below a folder named like these (shared::should_skip_dir), so a
// work folder below such a name moves to ~/tovrel-test-work/<hash>, as the C++ tests do.
const SKIPPED = new Set([
  'tmp', 'temp', 'node_modules', '__pycache__', '$recycle.bin', 'system volume information',
  'cache', 'private', 'previews', 'lost+found',
]);

function skipped(name: string): boolean {
  const lower = name.toLowerCase();
  return name.startsWith('.') || lower.endsWith('.photoslibrary') || SKIPPED.has(lower);
}

export function workRoot(): string {
  const configured = path.resolve(process.env.TOVREL_TEST_WORK_DIR ?? path.join(__dirname, '../../../build/test-work'));
  const parts = configured.split(path.sep).filter((p) => p !== '' && p !== '.' && p !== '..');
  if (!parts.some(skipped)) return configured;
  const hash = createHash('sha256').update(configured).digest('hex').slice(0, 16);
  return path.join(homedir(), 'tovrel-test-work', hash);
}

export function e2eWorkRoot(): string {
  return path.join(workRoot(), 'e2e');
}

/** An empty folder for one test, emptied again on every call. */
export function freshDir(...names: string[]): string {
  const safe = names.map((n) => n.replace(/[^A-Za-z0-9_.-]+/g, '_').slice(0, 80));
  const dir = path.join(e2eWorkRoot(), ...safe);
  rmSync(dir, { recursive: true, force: true });
  mkdirSync(dir, { recursive: true });
  return dir;
}
