// The embeddable player's address for a listed video.
#pragma once

#include "text/Text.h"

namespace flvgrab {

// "http://" PlayerHost "/player.php/sid/" id "/v.swf", the id being what stands between the
// first "id_" and the next "." of the page address (markers in any letter case).
Text PlayerAddressFor(const Text& pageAddress);

}  // namespace flvgrab
