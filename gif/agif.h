// agif: the GIF image library.
//
// A GIF is held in memory as plain records with public fields: a logical
// screen (GIFGlobalStruct) that owns its optional global colour table, images
// (GIFImageStruct) whose pixels are stored column by column, and colour tables
// (GIFPaletteStruct) of 256 RGBStruct entries. Records are created by the
// Allocate* operations and returned to the matching Deallocate*.
//
// Ownership:
// - a logical screen owns its `palette`; DeallocateGlobal releases it;
// - an image owns its column array and every column in it;
// - an image does NOT own its `palette`. It is either the logical screen's
//   table (the same object) or a table of its own, such as a local colour
//   table that ReadImage attached. The caller releases a table of the image's
//   own with DeallocatePalette, for example:
//       if (image->palette != global->palette) DeallocatePalette(image->palette);
//       DeallocateImage(image);
//
// Failures come back as null results, except that storage which cannot be
// found for pixel columns ends the program: its message ("Can't Set Width1",
// "Can't Set Width2", "Can't Set Height1", "Can't Set Height2") and a line
// end on standard output, then exit status 1. A program that embeds the
// library and must not be ended calls ReturnOnStorageFailure(true) first;
// those failures then come back too (see the image model below). Nothing
// here prints, apart from those four messages.
//
// Threads: any number of threads may each read, write, size, edit and
// release its own records and streams at the same time, through the same
// calls. One record or stream is used by one thread at a time; a colour
// table shared by a screen and its image counts as one record. The codec's
// working storage belongs to the thread that uses it (under 4 MiB of address
// space, much of it never touched) and is released when the thread ends; so
// is the one released image's storage each thread keeps for its next image
// (see SECURITY.md for the bounds).
#ifndef MORVPORT_AGIF_H
#define MORVPORT_AGIF_H

// The version of the library and its package. The build refuses to configure
// when these differ from the CMake project's version.
#define MORVPORT_VERSION_MAJOR 0
#define MORVPORT_VERSION_MINOR 1
#define MORVPORT_VERSION_PATCH 0
#define MORVPORT_VERSION "0.1.0"

#include <cstdint>
#include <cstdio>

struct RGBStruct {
  uint8_t red;
  uint8_t green;
  uint8_t blue;
};
typedef RGBStruct RGBtype;

// All 256 entries always exist; `totalcolors` says how many are in use,
// counted from entry 0. The entries above it are still read: the writer emits
// a power-of-two table and ClosestColor searches all 256.
struct GIFPaletteStruct {
  RGBtype color[256];
  int16_t totalcolors;  // 0 in a new table; 2..256 (a power of two) when read
  uint8_t sorted;       // the GIF sort flag: non-zero means sorted
};
typedef GIFPaletteStruct gifpaltype;

// Pixel (x, y) is pixels[x][y]: `pixels` holds `width` column pointers, each
// to `height` palette indices, top row first. `pixels` is null only while
// `width` is 0; every column is null while `height` is 0. Columns and the
// column array belong to the library: resize them with SetImageWidth and
// SetImageHeight and release them with DeallocateImage, never with free().
struct GIFImageStruct {
  uint16_t xoff;              // Image Left Position on the logical screen
  uint16_t yoff;              // Image Top Position
  uint16_t width;             // number of columns
  uint16_t height;            // number of rows, the length of every column
  int8_t interlace;           // non-zero: the image data is stored interlaced
  uint8_t disposal;           // Graphic Control Extension disposal method, 0..7
  int16_t transparent;        // transparent index 0..255, or -1 for none
  uint16_t delay;             // hundredths of a second
  GIFPaletteStruct *palette;  // the table the pixels index; not owned
  uint8_t **pixels;
};
typedef GIFImageStruct gifimgtype;

struct GIFGlobalStruct {
  uint16_t width;             // Logical Screen Width
  uint16_t height;            // Logical Screen Height
  uint8_t bgcolor;            // Background Color Index
  uint8_t resolution;         // colour-resolution field 0..7 (8 in a new screen)
  GIFPaletteStruct *palette;  // global colour table or null; owned
};
typedef GIFGlobalStruct gifglbltype;

// ---- Image model --------------------------------------------------------

// Chooses what the four pixel-storage failures do, for the whole process.
// Off (the default): the message, a line end on standard output, and the
// program ends with status 1. On: nothing is printed; SetImageWidth or
// SetImageHeight returns false and leaves the image as it was, and ReadImage
// or ReadImageDescriptor releases what it made, leaves the stream after that
// image's data and returns null. Every record stays consistent and
// releasable either way. Call it before any thread sizes an image.
void ReturnOnStorageFailure(bool on);

// Bounds, for the whole process, the pixels (width x height) an image read
// from a file may declare: 0, the default, sets no bound. ReadImage and
// ReadImageDescriptor refuse an image that declares more before any storage
// is sized or touched for it, and return null as for a storage failure
// handed back, whether or not ReturnOnStorageFailure(true) was called:
// nothing printed, the stream left after that image's data, so that a
// following call reads the image after it. An image of exactly `pixels`
// is read. A caller tells such a refusal from the end of the images by the
// stream: feof(fp) is false after a refusal, unless that image's data ran to
// the end of the file. Every size of the image model stays possible: only
// the reader is bounded, never SetImageWidth nor SetImageHeight. The bound
// is what a program that embeds the library sets to cap what any one file
// can make it do: the storage an image's data may bring in is at most about
// `pixels` bytes (SECURITY.md gives the figures). Call it before any thread
// reads an image.
void LimitImagePixels(uint32_t pixels);

// The library's exit for failures it cannot recover from: prints `msg` and
// a line end on standard output ("%s\n") and ends the program through the
// standard library's normal exit with status 1. The sizing operations call
// it for the four storage failures unless ReturnOnStorageFailure(true).
[[noreturn]] void FatalError(const char *msg);

// New records with their defaults, or null when no storage is left.
// Screen: 0 x 0, bgcolor 0, resolution 8, no palette.
// Image: at (0, 0), 0 x 0, not interlaced, disposal 0, transparent -1,
//        delay 1000, no palette, no pixels.
// Palette: 256 black entries, totalcolors 0, not sorted.
gifglbltype *AllocateGlobal();
gifimgtype *AllocateImage();
gifpaltype *AllocatePalette();

// Releases. Each accepts null. DeallocateGlobal also releases the screen's
// palette; DeallocateImage releases the pixels but never the image's palette.
// The pixels of a large image may go back to the library rather than to the
// system, for the next image ReadImage reads at that size (SECURITY.md gives
// the bound); no pointer into them may be used after the release.
void DeallocateGlobal(gifglbltype *global);
void DeallocateImage(gifimgtype *image);
void DeallocatePalette(gifpaltype *palette);

// Rebuild the pixel storage for a new number of columns / rows. Pixels below
// both the old and the new size are kept, added columns / rows hold 0. The
// same value as now does nothing at all and returns true. A storage failure
// ("Can't Set Width1", "Can't Set Width2", "Can't Set Height1",
// "Can't Set Height2": storage that cannot be had, and always a new width of
// 0 or a new height on an image of width 0) ends the program, or, after
// ReturnOnStorageFailure(true), returns false with the image unchanged.
// Declared sizes cost address space, not touched memory: a column's pages
// are brought in as its pixels are written.
bool SetImageWidth(gifimgtype *image, uint16_t width);
bool SetImageHeight(gifimgtype *image, uint16_t height);

// ---- Reading ------------------------------------------------------------

// Opens `filename` ("rb"), checks the "GIF" signature and reads the Logical
// Screen Descriptor and global colour table. On success stores a new logical
// screen at *globalp and returns the open stream, positioned after the global
// colour table; the caller owns both. Returns null, leaving *globalp alone and
// holding nothing open, when the file cannot be opened, is not a GIF or ends
// inside the Logical Screen Descriptor.
FILE *ReadGIF(gifglbltype **globalp, const char *filename);

// Scans `fp` for the next image and returns it, pixels decoded, with its
// Graphic Control Extension settings and `palette` (the local table, else
// global->palette, else null). Returns null when the stream ends before a
// complete Image Descriptor. Further calls return the following images.
gifimgtype *ReadImage(const gifglbltype *global, FILE *fp);

// The first half of ReadImage: scans `fp` for the next image and reads its
// Image Descriptor and local colour table. Returns the image sized (storage
// fatal as for ReadImage), with its settings and `palette` as ReadImage sets
// them and every pixel 0, and leaves the stream at the image data's LZW
// minimum code size byte: ReadLWZImage(image, fp) then decodes the pixels.
// Returns null, as ReadImage does, when the stream ends before a complete
// Image Descriptor, when no image record can be allocated, and, after
// ReturnOnStorageFailure(true), for an image that cannot be sized, with the
// stream then after that image's data. A caller that may refuse an image by
// its size or colour table decides before paying for its pixels.
gifimgtype *ReadImageDescriptor(const gifglbltype *global, FILE *fp);

// Reads a table of 2 << size colours (size 0..7). Entries the stream cannot
// supply stay black. Null when no table can be allocated (its bytes are
// still consumed).
gifpaltype *ReadPalette(uint8_t size, FILE *fp);

// ---- Writing (GIF89a) ---------------------------------------------------
// The caller opens the stream ("wb"); EndGIF closes it. Order for one file:
// WriteGlobal, optionally WriteNSLoop, WriteImage per image, EndGIF.

// Header, Logical Screen Descriptor and, when present, the global table.
// A resolution above 7 (a new screen's 8) is written as 7.
void WriteGlobal(const gifglbltype *global, FILE *fp);
// The looping Application Extension with `loop` repetitions (0: for ever).
void WriteNSLoop(uint16_t loop, FILE *fp);
// Graphic Control Extension, Image Descriptor, the image's own colour table
// (one that is not global->palette, by identity) and the LZW image data.
// A disposal above 7 is written as 7. An image without a palette gets no local
// table and its data is coded at code size 8, which carries any pixel value.
void WriteImage(const gifglbltype *global, const gifimgtype *image, FILE *fp);
// 2 << CountPaletteBits(palette) colours, three bytes each.
void WritePalette(const gifpaltype *palette, FILE *fp);
// The 3-bit size field for the table: the smallest n with totalcolors <= 2 << n.
uint8_t CountPaletteBits(const gifpaltype *palette);
// Writes the Trailer and closes the stream. Returns true when every write on
// the stream and the close succeeded; false tells the caller the file is bad.
bool EndGIF(FILE *fp);

// ---- Palette and image editing ------------------------------------------

// dest takes src's totalcolors, sorted flag and its first totalcolors entries.
void CopyPalette(gifpaltype *dest, const gifpaltype *src);
// The entry nearest to (red, green, blue) by squared distance over all 256
// entries, skipping index `ignore`; lowest index on ties.
int16_t ClosestColor(const gifpaltype *palette, uint8_t red, uint8_t green, uint8_t blue,
                     int16_t ignore);
// The first entry below totalcolors equal to (red, green, blue), or -1.
int16_t ExactColor(const gifpaltype *palette, uint8_t red, uint8_t green, uint8_t blue);
// Exchanges the pixel values `first` and `second` throughout the image.
void SwapColors(gifimgtype *image, int16_t first, int16_t second);
// Replaces the pixel value `oldc` by `newc` throughout the image.
void RemapColors(gifimgtype *image, int16_t oldc, int16_t newc);
// Copies src's rectangle of columns xlow..xhigh and rows ylow..yhigh (bounds
// included) into dest with its corner at (xoff, yoff), cut at the edges of
// both images.
void CopyImage(gifimgtype *dest, const gifimgtype *src, uint16_t xoff, uint16_t yoff, uint16_t xlow,
               uint16_t ylow, uint16_t xhigh, uint16_t yhigh);
// Draws src onto dest at src's own xoff/yoff, leaving out src's transparent
// pixels; cut at dest's edges.
void DrawImage(gifimgtype *dest, const gifimgtype *src);

#endif
