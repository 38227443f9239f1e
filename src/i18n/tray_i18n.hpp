#pragma once
// The texts the backend shows itself: tray menu items, tray tooltip, window titles and the
// message after the tray's clean, in nine languages. Built anew for every use from the stored
// language, so a language change shows at the next use.
#include <string_view>
#include <unordered_map>

namespace kavro::i18n {

class TrayI18n {
 public:
  // The table of one language. The code is compared byte for byte with "pl", "it", "de", "fr",
  // "ru", "ja", "vi" and "es"; anything else (also "PL", "pl-PL" or "") gives English.
  static TrayI18n create(std::string_view language);

  // The text stored for `key`, or `key` itself when the table has no such key (the view then
  // refers to the caller's text).
  std::string_view get(std::string_view key) const;

  // Key to text; both refer to texts that live as long as the program.
  std::unordered_map<std::string_view, std::string_view> texts;
};

}  // namespace kavro::i18n
