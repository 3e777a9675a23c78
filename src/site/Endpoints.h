// The video site's hosts and the parsing service's defaults. Everything that builds or
// recognises such an address uses these names.
#pragma once

namespace flvgrab {

inline constexpr const char* VideoPageHost = "v.youku.com";
inline constexpr const char* ChannelHost = "i.youku.com";
inline constexpr const char* ShowPageHost = "www.youku.com";
inline constexpr const char* PlayerHost = "player.youku.com";

// Defaults of the [service] settings (host, token); the settings file and the command line
// override them.
inline constexpr const char* DefaultParsingServiceHost = "flvgrab-parser.local";
inline constexpr const char* DefaultServiceToken = "b71c69a0d4f2e8b3a6c05d9e1f7b2a64";

// The project's own page, opened by the main window's link and menu item; the build's
// FLVGRAB_HOME_PAGE. Empty when the build names none: the link then shows the About box.
inline constexpr const char* MakerPage = FLVGRAB_HOME_PAGE;

}  // namespace flvgrab
