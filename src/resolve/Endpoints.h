// The video site's hosts. Everything that builds or recognises a site address uses these names.
#pragma once

namespace flvgrab {

inline constexpr const char* VideoPageHost = "v.youku.com";
inline constexpr const char* ChannelHost = "i.youku.com";
inline constexpr const char* ShowPageHost = "www.youku.com";
inline constexpr const char* PlayerHost = "player.youku.com";

}  // namespace flvgrab
