export const TRANSLATED: string[];
export const ALL_LANGUAGES: string[];
export function placeholders(text: string): string[];
export function pluralForm(key: string): { base: string; ordinal: boolean; category: string } | undefined;
export function neededForms(lang: string, ordinal?: boolean): string[];
export function pluralKeys(dictionaries: Record<string, Record<string, unknown>>): Map<string, { base: string; ordinal: boolean; category: string }>;
export function checkDictionaries(dictionaries: Record<string, Record<string, unknown>>): string[];
export function collectKeys(source: string, fileName?: string): string[];
export const DYNAMIC_MARKER: string;
export function scanSource(
  source: string,
  fileName?: string,
): { keys: string[]; uncounted: string[]; unmarked: { line: number; text: string }[] };
export function scanTree(root: string, dir: string): { used: Map<string, string[]>; uncounted: Map<string, string[]>; unmarked: string[] };
export function readDictionaries(localeDir: string): Record<string, Record<string, unknown>>;
export function missingKeys(used: Map<string, string[]>, reference: Record<string, unknown>): string[];
export function uncountedPlurals(uncounted: Map<string, string[]>, reference: Record<string, unknown>): string[];
