// The image command: the whole card into a file, with checksums, retries and a map that lets an
// interrupted copy go on where it stopped.
#pragma once

#include <cstdio>
#include <memory>

#include "card/card_info.h"
#include "console/console_state.h"
#include "store/image_store.h"

// name: the rest of the line after "image ", all of it, as for "file ".
void command_image(console_state& s, const char* name);

// NAME and NAME.map opened for a rescue of this card, as image opens them; or nothing, with the
// reason why nothing is touched printed to out.
std::unique_ptr<store::image_store> open_image_store(std::FILE* out, const char* name,
                                                     const card_info& info);
