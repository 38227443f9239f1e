/*
 * Checks the tray's text tables through TrayI18n: create picks a table from a language code, and
 * get looks a key up in it. One parameterised test compares each row of kTexts with what the
 * lookup returns. The plain tests after it cover what the rows can't: that a table holds no extra
 * entries, that an unknown code falls back to English, that an unknown key comes back as itself,
 * and how the waiting texts are punctuated.
 */
#include "i18n/tray_i18n.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kavro::i18n {
namespace {

// The views point at string literals, which live for the whole program, so a row can be copied
// into a test parameter without owning anything.
struct Text {
  std::string_view language;
  std::string_view key;
  std::string_view text;
};

// Every text of every language, as the tray shows it.
constexpr Text kTexts[] = {
    // en
    {"en", "quit", "Quit"},
    {"en", "settings", "Settings"},
    {"en", "clean_now", "Clean Now"},
    {"en", "tooltip", "Kavro"},
    {"en", "tooltip_one_pending", "Kavro – {} file waiting"},
    {"en", "tooltip_many_pending", "Kavro – {} files waiting"},
    {"en", "popup_title", "Kavro"},
    {"en", "settings_title", "Kavro Settings"},
    {"en", "organized", "Organized {} file(s)"},
    // pl
    {"pl", "quit", "Zamknij"},
    {"pl", "settings", "Ustawienia"},
    {"pl", "clean_now", "Posprzątaj teraz"},
    {"pl", "tooltip", "Kavro"},
    {"pl", "tooltip_one_pending", "Kavro – {} plik czeka"},
    {"pl", "tooltip_many_pending", "Kavro – {} pliki czekają"},
    {"pl", "popup_title", "Kavro"},
    {"pl", "settings_title", "Ustawienia Kavro"},
    {"pl", "organized", "Uporządkowano {} plik(i)"},
    // it
    {"it", "quit", "Esci"},
    {"it", "settings", "Impostazioni"},
    {"it", "clean_now", "Pulisci ora"},
    {"it", "tooltip", "Kavro"},
    {"it", "tooltip_one_pending", "Kavro – {} file in attesa"},
    {"it", "tooltip_many_pending", "Kavro – {} file in attesa"},
    {"it", "popup_title", "Kavro"},
    {"it", "settings_title", "Impostazioni Kavro"},
    {"it", "organized", "Organizzati {} file"},
    // de
    {"de", "quit", "Beenden"},
    {"de", "settings", "Einstellungen"},
    {"de", "clean_now", "Jetzt aufräumen"},
    {"de", "tooltip", "Kavro"},
    {"de", "tooltip_one_pending", "Kavro – {} Datei wartend"},
    {"de", "tooltip_many_pending", "Kavro – {} Dateien wartend"},
    {"de", "popup_title", "Kavro"},
    {"de", "settings_title", "Kavro Einstellungen"},
    {"de", "organized", "{} Datei(en) organisiert"},
    // fr
    {"fr", "quit", "Quitter"},
    {"fr", "settings", "Paramètres"},
    {"fr", "clean_now", "Nettoyer maintenant"},
    {"fr", "tooltip", "Kavro"},
    {"fr", "tooltip_one_pending", "Kavro – {} fichier en attente"},
    {"fr", "tooltip_many_pending", "Kavro – {} fichiers en attente"},
    {"fr", "popup_title", "Kavro"},
    {"fr", "settings_title", "Paramètres Kavro"},
    {"fr", "organized", "{} fichier(s) organisé(s)"},
    // ru
    {"ru", "quit", "Выход"},
    {"ru", "settings", "Настройки"},
    {"ru", "clean_now", "Очистить сейчас"},
    {"ru", "tooltip", "Kavro"},
    {"ru", "tooltip_one_pending", "Kavro – {} файл ожидает"},
    {"ru", "tooltip_many_pending", "Kavro – {} файла ожидают"},
    {"ru", "popup_title", "Kavro"},
    {"ru", "settings_title", "Настройки Kavro"},
    {"ru", "organized", "Организовано {} файл(ов)"},
    // ja
    {"ja", "quit", "終了"},
    {"ja", "settings", "設定"},
    {"ja", "clean_now", "今すぐ整理"},
    {"ja", "tooltip", "Kavro"},
    {"ja", "tooltip_one_pending", "Kavro – {} 個のファイルが待機中"},
    {"ja", "tooltip_many_pending", "Kavro – {} 個のファイルが待機中"},
    {"ja", "popup_title", "Kavro"},
    {"ja", "settings_title", "Kavroの設定"},
    {"ja", "organized", "{}個のファイルを整理しました"},
    // vi
    {"vi", "quit", "Thoát"},
    {"vi", "settings", "Cài đặt"},
    {"vi", "clean_now", "Dọn dẹp ngay"},
    {"vi", "tooltip", "Kavro"},
    {"vi", "tooltip_one_pending", "Kavro – {} tệp đang chờ"},
    {"vi", "tooltip_many_pending", "Kavro – {} tệp đang chờ"},
    {"vi", "popup_title", "Kavro"},
    {"vi", "settings_title", "Cài đặt Kavro"},
    {"vi", "organized", "Đã sắp xếp {} tệp"},
    // es
    {"es", "quit", "Salir"},
    {"es", "settings", "Configuración"},
    {"es", "clean_now", "Limpiar ahora"},
    {"es", "tooltip", "Kavro"},
    {"es", "tooltip_one_pending", "Kavro – {} archivo esperando"},
    {"es", "tooltip_many_pending", "Kavro – {} archivos esperando"},
    {"es", "popup_title", "Kavro"},
    {"es", "settings_title", "Configuración de Kavro"},
    {"es", "organized", "{} archivo(s) organizado(s)"},
};

class TrayTexts : public ::testing::TestWithParam<Text> {};

// A missing key would come back as the key itself, and no row has a text equal to its key, so a
// lost entry fails here too. The {} placeholder must come back unfilled.
TEST_P(TrayTexts, AreByteExact) {
  const Text& expected = GetParam();
  EXPECT_EQ(TrayI18n::create(expected.language).get(expected.key), expected.text);
}

// Names each case language_key, for example en_quit, since GoogleTest accepts only letters, digits
// and underscores there. The names must also be unique, so a key listed twice for one language is
// rejected.
INSTANTIATE_TEST_SUITE_P(AllLanguages, TrayTexts, ::testing::ValuesIn(kTexts),
                         [](const auto& info) {
                           return std::string(info.param.language) + "_" +
                                  std::string(info.param.key);
                         });

TEST(TrayI18n, EveryLanguageHoldsNoMoreThanTheNineKeys) {
  for (std::string_view language : {"en", "pl", "it", "de", "fr", "ru", "ja", "vi", "es"}) {
    // The rows above prove nine keys present for each language, so a size of nine leaves no room
    // for an extra one. A new key needs rows in kTexts and a new count here.
    EXPECT_EQ(TrayI18n::create(language).texts.size(), 9U) << language;
  }
}

TEST(TrayI18n, CodesThatAreNotExactlyOneOfTheEightGiveEnglish) {
  // Wrong case, a region suffix, a shortened or longer code and stray spaces must all miss. None
  // of the other eight tables has "Quit" for this key, so the text identifies English.
  for (std::string_view code : {"", "DE", "De", "de-DE", "de_DE", "d", "deu", "xx", "en", "EN",
                                "pl-PL", "pl_PL", " pl", "pl "}) {
    EXPECT_EQ(TrayI18n::create(code).get("quit"), "Quit") << '"' << code << '"';
  }
  // Control for the loop: an exact code still selects its own table.
  EXPECT_EQ(TrayI18n::create("de").get("quit"), "Beenden");
}

// The explicit lengths keep the NUL inside the view; built from the literal alone, the first code
// would end before it and be plain "de".
TEST(TrayI18n, CodeMustMatchWholeNotJustItsFirstBytes) {
  // A code holding a NUL after a known code is still not that code.
  EXPECT_EQ(TrayI18n::create(std::string_view("de\0", 3)).get("quit"), "Quit");
  // Two bytes, as long as a real code, but the second is NUL.
  EXPECT_EQ(TrayI18n::create(std::string_view("d\0", 2)).get("quit"), "Quit");
}

TEST(TrayI18n, MissingKeyGivesTheKeyItselfInEveryLanguage) {
  for (std::string_view language : {"en", "pl", "it", "de", "fr", "ru", "ja", "vi", "es", "zz"}) {
    const auto table = TrayI18n::create(language);
    // Near misses: a shown text used as a key, other case, a trailing space, and the empty key.
    for (std::string_view key : {"missing_key", "", "Quit", "QUIT", "popup.cleanNow", "quit "}) {
      const std::string_view text = table.get(key);
      EXPECT_EQ(text, key) << language << " " << key;
      // Equal pointers show that nothing was copied, so the returned view lives only as long as
      // the key passed in.
      EXPECT_EQ(text.data(), key.data()) << "the fallback is the caller's own text";
    }
  }
}

TEST(TrayI18n, WaitingTextsUseTheEnDashWithOneSpaceEachSide) {
  for (std::string_view language : {"en", "pl", "it", "de", "fr", "ru", "ja", "vi", "es"}) {
    const auto table = TrayI18n::create(language);
    for (std::string_view key : {"tooltip_one_pending", "tooltip_many_pending"}) {
      // E2 80 93 is the UTF-8 form of U+2013. The space after \x93 also ends the hex escape, which
      // would otherwise take in further hex digits.
      EXPECT_TRUE(table.get(key).starts_with("Kavro \xE2\x80\x93 {} ")) << language << " " << key;
    }
  }
}

}  // namespace
}  // namespace kavro::i18n
