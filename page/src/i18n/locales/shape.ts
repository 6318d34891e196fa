import type { zh } from './zh';

// Every language has exactly the keys of the Chinese tables, each holding a text.
type Shape<T> = { [K in keyof T]: T[K] extends string ? string : Shape<T[K]> };
export type Translations = Shape<typeof zh>;
