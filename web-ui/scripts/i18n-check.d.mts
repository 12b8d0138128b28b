export const TRANSLATED: string[];
export function placeholders(text: string): string[];
export function checkDictionaries(dictionaries: Record<string, Record<string, unknown>>): string[];
export function collectKeys(source: string): string[];
export function missingKeys(used: Map<string, string[]>, reference: Record<string, unknown>): string[];
