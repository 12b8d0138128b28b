/**
 * Marks a text as a translation key where it is stored before it is shown (data tables, column
 * labels, toast texts), so the key checker finds it. Shown later through t(key).
 */
export const tKey = <K extends string>(key: K): K => key;
