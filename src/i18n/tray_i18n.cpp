/*
 * Maps a language code to one of nine constant tables and copies that table's views into a hash
 * map for lookup by key. The strings are literals, so the views in the map stay valid for the
 * whole run and no text is copied. Unknown codes end at the English table, while unknown keys come
 * back as themselves. The "{}" in some texts is returned unfilled, and putting the number in is
 * left to the caller.
 */
#include "i18n/tray_i18n.hpp"

#include <array>
#include <utility>

namespace kavro::i18n {
namespace {

using Entry = std::pair<std::string_view, std::string_view>;
using Table = std::array<Entry, 9>;

// Each table holds the nine keys in insertion order.
constexpr Table kEnglish = {{
    {"quit", "Quit"},
    {"settings", "Settings"},
    {"clean_now", "Clean Now"},
    {"tooltip", "Kavro"},
    {"tooltip_one_pending", "Kavro – {} file waiting"},
    {"tooltip_many_pending", "Kavro – {} files waiting"},
    {"popup_title", "Kavro"},
    {"settings_title", "Kavro Settings"},
    {"organized", "Organized {} file(s)"},
}};

// A translation needs the same nine keys as kEnglish. Only one table is loaded at a time, so a key
// missing here would show as the key itself, not as the English text.
constexpr Table kPolish = {{
    {"quit", "Zamknij"},
    {"settings", "Ustawienia"},
    {"clean_now", "Posprzątaj teraz"},
    {"tooltip", "Kavro"},
    {"tooltip_one_pending", "Kavro – {} plik czeka"},
    {"tooltip_many_pending", "Kavro – {} pliki czekają"},
    {"popup_title", "Kavro"},
    {"settings_title", "Ustawienia Kavro"},
    {"organized", "Uporządkowano {} plik(i)"},
}};

// Both pending texts are equal because the word for file does not change in the plural; the two
// keys must still exist, as callers look them up by name.
constexpr Table kItalian = {{
    {"quit", "Esci"},
    {"settings", "Impostazioni"},
    {"clean_now", "Pulisci ora"},
    {"tooltip", "Kavro"},
    {"tooltip_one_pending", "Kavro – {} file in attesa"},
    {"tooltip_many_pending", "Kavro – {} file in attesa"},
    {"popup_title", "Kavro"},
    {"settings_title", "Impostazioni Kavro"},
    {"organized", "Organizzati {} file"},
}};

// The count opens the "organized" text here but stands in the middle in English, so it has to be
// filled in at "{}" and cannot be appended.
constexpr Table kGerman = {{
    {"quit", "Beenden"},
    {"settings", "Einstellungen"},
    {"clean_now", "Jetzt aufräumen"},
    {"tooltip", "Kavro"},
    {"tooltip_one_pending", "Kavro – {} Datei wartend"},
    {"tooltip_many_pending", "Kavro – {} Dateien wartend"},
    {"popup_title", "Kavro"},
    {"settings_title", "Kavro Einstellungen"},
    {"organized", "{} Datei(en) organisiert"},
}};

constexpr Table kFrench = {{
    {"quit", "Quitter"},
    {"settings", "Paramètres"},
    {"clean_now", "Nettoyer maintenant"},
    {"tooltip", "Kavro"},
    {"tooltip_one_pending", "Kavro – {} fichier en attente"},
    {"tooltip_many_pending", "Kavro – {} fichiers en attente"},
    {"popup_title", "Kavro"},
    {"settings_title", "Paramètres Kavro"},
    {"organized", "{} fichier(s) organisé(s)"},
}};

constexpr Table kRussian = {{
    {"quit", "Выход"},
    {"settings", "Настройки"},
    {"clean_now", "Очистить сейчас"},
    {"tooltip", "Kavro"},
    {"tooltip_one_pending", "Kavro – {} файл ожидает"},
    {"tooltip_many_pending", "Kavro – {} файла ожидают"},
    {"popup_title", "Kavro"},
    {"settings_title", "Настройки Kavro"},
    {"organized", "Организовано {} файл(ов)"},
}};

constexpr Table kJapanese = {{
    {"quit", "終了"},
    {"settings", "設定"},
    {"clean_now", "今すぐ整理"},
    {"tooltip", "Kavro"},
    {"tooltip_one_pending", "Kavro – {} 個のファイルが待機中"},
    {"tooltip_many_pending", "Kavro – {} 個のファイルが待機中"},
    {"popup_title", "Kavro"},
    {"settings_title", "Kavroの設定"},
    {"organized", "{}個のファイルを整理しました"},
}};

constexpr Table kVietnamese = {{
    {"quit", "Thoát"},
    {"settings", "Cài đặt"},
    {"clean_now", "Dọn dẹp ngay"},
    {"tooltip", "Kavro"},
    {"tooltip_one_pending", "Kavro – {} tệp đang chờ"},
    {"tooltip_many_pending", "Kavro – {} tệp đang chờ"},
    {"popup_title", "Kavro"},
    {"settings_title", "Cài đặt Kavro"},
    {"organized", "Đã sắp xếp {} tệp"},
}};

constexpr Table kSpanish = {{
    {"quit", "Salir"},
    {"settings", "Configuración"},
    {"clean_now", "Limpiar ahora"},
    {"tooltip", "Kavro"},
    {"tooltip_one_pending", "Kavro – {} archivo esperando"},
    {"tooltip_many_pending", "Kavro – {} archivos esperando"},
    {"popup_title", "Kavro"},
    {"settings_title", "Configuración de Kavro"},
    {"organized", "{} archivo(s) organizado(s)"},
}};

// Ties a code to its table. It holds a pointer, so the table must outlive it, which the constants
// above do.
struct Language {
  std::string_view code;
  const Table* table;
};

// Compared in this order; the first equal code wins.
constexpr std::array<Language, 8> kLanguages = {{
    {"pl", &kPolish},
    {"it", &kItalian},
    {"de", &kGerman},
    {"fr", &kFrench},
    {"ru", &kRussian},
    {"ja", &kJapanese},
    {"vi", &kVietnamese},
    {"es", &kSpanish},
}};

// English has no entry in kLanguages: "en" passes the length test, matches none of the eight codes
// and reaches the last return, just as "PL" does.
const Table& table_for(std::string_view language) {
  // Holds only while every code in kLanguages has two bytes; a longer code added there would never
  // be found.
  if (language.size() != 2) return kEnglish;
  for (const auto& candidate : kLanguages) {
    if (candidate.code == language) return *candidate.table;
  }
  return kEnglish;
}

}  // namespace

TrayI18n TrayI18n::create(std::string_view language) {
  TrayI18n i18n;
  // emplace keeps the first text if a table repeats a key.
  for (const auto& [key, text] : table_for(language)) i18n.texts.emplace(key, text);
  return i18n;
}

// Uses find, so a lookup never adds an entry. For an unknown key the result is the caller's own
// view and is valid only as long as the text behind it.
std::string_view TrayI18n::get(std::string_view key) const {
  auto found = texts.find(key);
  return found == texts.end() ? key : found->second;
}

}  // namespace kavro::i18n
