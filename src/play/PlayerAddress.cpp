/*
 * Builds the site player's address from the text between "id_" and the next "." of the page
 * address.
 */
#include "play/PlayerAddress.h"

#include "site/Endpoints.h"

namespace flvgrab {

Text PlayerAddressFor(const Text& pageAddress) {
    const Text id = TextBetween(pageAddress, "id_", ".");
    return Text("http://") + PlayerHost + "/player.php/sid/" + id + "/v.swf";
}

}  // namespace flvgrab
