import type { LogContext } from './types';

export const SERVICE_NAME = 'tovrel-uploader';

type Metadata = Record<string, unknown>;

/** Extra data as an object: a text, number or boolean becomes {value}, a list {items}. */
export function normalizeMetadata(data: unknown): Metadata | undefined {
  if (data === undefined || data === null) return undefined;
  if (Array.isArray(data)) return { items: data };
  if (typeof data === 'object') return data as Metadata;
  if (typeof data === 'string' || typeof data === 'number' || typeof data === 'boolean') return { value: data };
  return { value: String(data) };
}

export function errorRecord(error: Error): { name: string; message: string; stack?: string } {
  return { name: error.name, message: error.message, ...(error.stack ? { stack: error.stack } : {}) };
}

function isPlainObject(value: object): boolean {
  const proto = Object.getPrototypeOf(value);
  return proto === Object.prototype || proto === null;
}

/** Absent values dropped, dates and errors made readable, class instances as text. */
export function sanitizeMetadata(data: Metadata, seen: Set<object> = new Set()): Metadata {
  seen.add(data);
  const out: Metadata = {};
  for (const [key, value] of Object.entries(data)) {
    if (value === undefined || value === null) continue;
    out[key] = sanitizeValue(value, seen);
  }
  seen.delete(data);
  return out;
}

function sanitizeValue(value: unknown, seen: Set<object>): unknown {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return value;
  if (value instanceof Date) return Number.isFinite(value.getTime()) ? value.toISOString() : String(value);
  if (value instanceof Error) return errorRecord(value);
  if (isPlainObject(value)) return seen.has(value) ? '[Circular]' : sanitizeMetadata(value as Metadata, seen);
  return String(value);
}

// The three frame forms: "at fn (file:line:col)" (V8), "fn@file:line:col" (JavaScriptCore)
// and "at file:line:col" (V8, anonymous).
const V8_NAMED = /^\s*at\s+(.+?)\s+\((.+):(\d+):(\d+)\)\s*$/;
const JSC = /^\s*([^@]*)@(.+):(\d+):(\d+)\s*$/;
const V8_ANONYMOUS = /^\s*at\s+(.+):(\d+):(\d+)\s*$/;

export function parseFrame(frame: string | undefined): LogContext {
  let fn = 'unknown';
  let file = 'unknown';
  let line = 0;
  const v8 = frame !== undefined && /^\s*at\s/.test(frame);
  const named = v8 ? frame.match(V8_NAMED) : frame?.match(JSC);
  const anonymous = v8 && !named ? frame.match(V8_ANONYMOUS) : null;
  if (named) {
    [, fn, file] = named;
    line = Number(named[3]);
    if (!fn) fn = 'anonymous';
  } else if (anonymous) {
    fn = 'anonymous';
    file = anonymous[1];
    line = Number(anonymous[2]);
  }
  return { service: SERVICE_NAME, function: fn, file: file.slice(file.lastIndexOf('/') + 1), line };
}

/**
 * The caller's frame of a stack taken `depth` frames below it. V8 starts the stack with the
 * error's own line; JavaScriptCore lists frames only.
 */
export function callerContext(stack: string | undefined, depth: number): LogContext | undefined {
  if (!stack) return undefined;
  const lines = stack.split('\n');
  if (/^\w*Error\b/.test(lines[0])) lines.shift();
  return parseFrame(lines[depth]);
}
