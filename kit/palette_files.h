// Palette files: a colour table written in the formats that image editors
// load, so that a user paints with the very colours of a portrait.
//
//   GIMP  .gpl  text: "GIMP Palette", a Name and Columns line, then one
//               "r g b<TAB>name" line per entry (LF line ends)
//   JASC  .pal  text: "JASC-PAL", "0100", the count, then one "r g b" line
//               per entry (CRLF line ends): Paint Shop Pro, Aseprite,
//               Pro Motion, GraphicsGale
//   ACT   .act  binary: 256 RGB triples (768 bytes); a table of fewer
//               entries adds its count and the transparent index, 16 bits
//               each, high byte first (772 bytes)
#ifndef MORVPORT_PALETTE_FILES_H
#define MORVPORT_PALETTE_FILES_H

#include <string>

#include "agif.h"

enum class PaletteFormat { kGimp, kJasc, kAct };

// The bytes of a palette file holding the table's entries (all 256 of a
// 256-colour portrait; totalcolors of them otherwise, as each format allows).
// `name` titles a GIMP palette.
std::string PaletteFileBytes(const gifpaltype &palette, PaletteFormat format, const char *name);

// By file name extension (.gpl, .pal, .act, case-insensitive); false when none matches.
bool PaletteFormatFor(const char *filename, PaletteFormat *format);

#endif
