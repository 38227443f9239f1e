import i18n from 'i18next';
import { initReactI18next } from 'react-i18next';
import de from './de';
import en from './en';
import es from './es';
import fr from './fr';
import it from './it';
import ja from './ja';
import pl from './pl';
import ru from './ru';
import vi from './vi';

// Every table lives under one namespace; English fills in whatever a table lacks.
export const resources = {
  en: { translation: en },
  pl: { translation: pl },
  it: { translation: it },
  de: { translation: de },
  fr: { translation: fr },
  ru: { translation: ru },
  ja: { translation: ja },
  vi: { translation: vi },
  es: { translation: es },
} as const;

export type LanguageCode = keyof typeof resources;

// The languages the general tab offers, each under its own name.
export const languages: ReadonlyArray<{ code: LanguageCode; name: string }> = [
  { code: 'en', name: 'English' },
  { code: 'pl', name: 'Polski' },
  { code: 'it', name: 'Italiano' },
  { code: 'de', name: 'Deutsch' },
  { code: 'fr', name: 'Français' },
  { code: 'ru', name: 'Русский' },
  { code: 'ja', name: '日本語' },
  { code: 'vi', name: 'Tiếng Việt' },
  { code: 'es', name: 'Español' },
];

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

export { de, en, es, fr, it, ja, pl, ru, vi };
export default i18n;
