import i18n from 'i18next';
import { initReactI18next } from 'react-i18next';
import en from './en';

// Every table lives under one namespace; English fills in whatever a table lacks.
export const resources = {
  en: { translation: en },
} as const;

export const fallbackLanguage = 'en';

let started: Promise<unknown> | null = null;

// Called by the root each time the stored settings change; the first call sets the
// library up, later ones only switch the language.
export function initI18n(language: string): Promise<unknown> {
  const lng = language || fallbackLanguage;
  if (!started) {
    started = i18n.use(initReactI18next).init({
      resources,
      lng,
      fallbackLng: fallbackLanguage,
      ns: ['translation'],
      defaultNS: 'translation',
      // Values go in as they are; React escapes them when it renders text nodes.
      interpolation: { escapeValue: false, prefix: '{{', suffix: '}}' },
    });
    return started;
  }
  return started.then(() => i18n.changeLanguage(lng));
}

export { en };
export default i18n;
