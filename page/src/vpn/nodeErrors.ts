// Back-end failures the page names; every other failure gets the caller's fallback key. Keys,
// not texts, are kept, so a language switch translates what is shown.

const KNOWN: [string, string][] = [
  ['user_inactive', 'home:errors.userInactive'],
  ['traffic_exhausted', 'home:errors.trafficExhausted'],
  ['agent_group_not_found', 'home:errors.noNode'],
];

export function knownErrorKey(text: string): string | null {
  return KNOWN.find(([marker]) => text.includes(marker))?.[1] ?? null;
}

export const nodeErrorKey = (text: string, fallback: string) => knownErrorKey(text) ?? fallback;

/** A shown text that speaks of exhausted traffic turns the main button into purchase. */
export const mentionsExhaustedTraffic = (text: string) => /流量|耗尽|traffic|Traffic|exhausted|Exhausted/.test(text);

/** A translatable message: its key and values. */
export interface Message {
  key: string;
  values?: Record<string, unknown>;
}
