// help.cpp — the help and version texts of orvek_cli.
#include "cli/help.hpp"

#include "core/db.hpp"

// The project's build generates the version header; builds of the library
// outside it (the fuzz targets) print no version to anyone.
#if __has_include("kestrune_version.hpp")
#include "kestrune_version.hpp"
#else
// Adjacent string literals join at compile time, so KESTRUNE_VERSION must expand to a string
// literal, as this fallback does, for version_text to build. A build without the generated header
// reports orvek_cli (Kestrune) unversioned as its first line.
#define KESTRUNE_VERSION "unversioned"
#endif

namespace kestrune::cli {

// Returns a view of a string literal, which has static storage, so callers may keep the view for
// the whole run without copying it.
std::string_view help_text() {
  // The raw string starts with the usage line itself and ends with a newline, so printing it needs
  // nothing added, and it is taken verbatim with no escapes. Its hint rules follow scan_args: the
  // nine switches are kSwitches, and in -h 1200 -f a.fits, -h swallows 1200 and -f then takes
  // a.fits. In -h -f a.fits, -h swallows -f and leaves no image, yet has_f is still set because it
  // is counted over every argument, so no help is printed. A change to the scan or to the switch
  // list calls for the same change here, and so in the manual page.
  return R"(Usage: orvek_cli -f IMAGE [-o BASE] [HINTS...]
Solves a star-field image blind: given one image and nothing about where the
camera pointed, it finds the stars, matches their patterns against a star
database, and writes where the image lies on the sky (a TAN world coordinate
system with SIP distortion) to BASE.ini and BASE.wcs.

Options:
  -f IMAGE      The image to solve: FITS (primary image), JPEG, PNG or TIFF.
                Required; the last -f counts.
  -o BASE       Where the result files go: BASE.ini and BASE.wcs. A final .ini
                or .wcs in any letter case is dropped (-o out/m31.wcs writes
                out/m31.ini and out/m31.wcs); any other extension stays (-o
                r.txt writes r.txt.ini). Default: the image path less its
                extension. Missing directories are not created.
  -h, --help    Print this help and exit 0.
  --version     Print the version and the star database format it reads, and
                exit 0.

Hints:
  Capture programs pass hints about the field: scale, position, search radius,
  downsampling, star counts, time limits, index paths. The search is blind and
  independent of scale and rotation, so it needs none of them: every other
  argument is accepted and skipped. The switches -wcs -log -sip -check -debug
  -update -analyse -extract -annotate take no value; any other argument that
  starts with "-" is skipped together with the argument after it, whatever
  that looks like (-r 30 -f a.fits solves a.fits; -z -f a.fits takes -f as the
  value of -z, so it has no image). BASE.wcs is written on every success
  whether or not -wcs is given, and the image is never modified.

  The help and version options act only on a command line that gives no
  image and holds no -f anywhere. Elsewhere they are hints like any other and
  swallow the argument after them: -h 1200 -f a.fits solves a.fits, and
  -h -f a.fits prints the usage line and exits 16.

Result files:
  BASE.ini      The verdict, one KEY=value a line. Solved: PLTSOLVD=T, then
                CRPIX1 and CRPIX2 (the one-based reference pixel), CRVAL1 and
                CRVAL2, CDELT1 and CDELT2, CROTA1 and CROTA2, CD1_1, CD1_2,
                CD2_1 and CD2_2 (degrees). Not solved or failed: PLTSOLVD=F and
                ERROR=<message>.
  BASE.wcs      Only when solved: the solution as a FITS header without data
                (TAN, or TAN-SIP with distortion terms), 80-character cards in
                blocks of 2880 bytes.

  Stale BASE.ini and BASE.wcs are removed when a run with an image starts, so
  what is left belongs to this run. When solved, one line goes to standard
  output:
    Solution found: RA <deg> Dec <deg> scale <arcsec>"/px rot <deg> (<ms> ms)
  Pixel row 1 is the first row stored in a FITS file, and the top row as
  displayed of a JPEG, PNG or TIFF (after its EXIF orientation).

Star database:
  One file, kestrune.krdb, memory-mapped and read in place: the path in
  KESTRUNE_DB when that is set, else kestrune.krdb in the directory of the
  orvek_cli executable. Symbolic links to the program are followed, so
  /usr/bin/orvek_cli, a link to /usr/lib/kestrune/orvek_cli, reads
  /usr/lib/kestrune/kestrune.krdb. No other place is searched. kestrune_build
  builds databases.

Environment:
  KESTRUNE_DB       Path of the star database, used as given (relative to the
                    working directory).
  KESTRUNE_LOG      A file to which each run appends its argument list and its
                    outcome.
  KESTRUNE_VERIFY   1: check the whole database (checksum and contents) before
                    use; any other value opens it in constant time.

Exit status:
  0             Solved: BASE.ini and BASE.wcs written.
  1             Not solved: every pattern was tried, or the 2-second search
                limit passed.
  2             Not solved: too few stars in the image.
  16            No image given (the usage line, on standard error), or the
                image cannot be read or decoded, is too small or does not fit
                in memory, or a result file cannot be written.
  32            The star database file does not exist.
  33            The star database cannot be opened or mapped, fails
                validation, or turns out damaged during the run.

  Every failure except the usage line writes BASE.ini with PLTSOLVD=F and the
  message, and prints the message on standard error.

Examples:
  orvek_cli -f m31.fits
                Writes m31.ini and m31.wcs beside the image.
  orvek_cli -f frame.jpg -o out/frame -fov 1.2 -ra 10.7 -spd 131.3 -wcs
                Writes out/frame.ini and out/frame.wcs; the hints are skipped.
  KESTRUNE_DB=m42.krdb orvek_cli -f m42.png
                Solves m42.png with the database m42.krdb.
)";
}

// The version literal joins the text before it at compile time. Only the database format number is
// formatted at run time, by std::to_string of kDbVersion, and it is appended before the closing
// newline.
std::string version_text() {
  return "orvek_cli (Kestrune) " KESTRUNE_VERSION "\nreads star database format " +
         std::to_string(kDbVersion) + "\n";
}

}  // namespace kestrune::cli
