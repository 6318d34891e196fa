import i18next, { type i18n } from 'i18next';
import { StorageKey, local } from '../shell/storage';
import { en } from './locales/en';
import { zh } from './locales/zh';

export type Language = 'zh' | 'en';
export const NAMESPACES = ['common', 'home', 'login'] as const;
export const resources = { zh, en };

/** A stored "zh" or "en" wins; otherwise the web view's language decides. */
export function initialLanguage(stored: string | null, webViewLanguage: string | undefined): Language {
  if (stored === 'zh' || stored === 'en') return stored;
  return webViewLanguage?.startsWith('zh') ? 'zh' : 'en';
}

export function createTranslator(language: Language): i18n {
  const instance = i18next.createInstance();
  void instance.init({
    resources,
    lng: language,
    fallbackLng: 'en',
    supportedLngs: ['zh', 'en'],
    ns: [...NAMESPACES],
    defaultNS: 'common',
    // Vue's text bindings escape what they show; escaping here as well would show entities.
    interpolation: { escapeValue: false },
    initAsync: false,
    returnNull: false,
  });
  return instance;
}

export const translator = createTranslator(initialLanguage(local.get(StorageKey.LANGUAGE), navigator.language));

/** The other language of the toggle; anything starting with "zh" counts as Chinese. */
export function otherLanguage(current: string): Language {
  return current.startsWith('zh') ? 'en' : 'zh';
}

export async function switchLanguage(instance: i18n = translator): Promise<Language> {
  const next = otherLanguage(instance.language);
  await instance.changeLanguage(next);
  local.set(StorageKey.LANGUAGE, next);
  return next;
}
