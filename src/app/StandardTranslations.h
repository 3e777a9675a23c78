// Qt's own texts in the program's language.
#pragma once

namespace flvgrab::app {

// Qt's own texts (standard buttons, the file dialogs, the browser view's menus) in Simplified
// Chinese, whatever the user's locale: every other text of the program is Chinese. Read from
// Qt's translations folder (Debian: qt6-translations-l10n); false when they are not there.
bool LoadStandardTranslations();

}  // namespace flvgrab::app
