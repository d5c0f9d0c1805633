// Whether a layer's coordinates can be in the coordinate system its .prj
// names: degrees under a projected system, metres under a longitude/latitude
// one, or a place far from where the system is used, would otherwise give
// output in the wrong place without a word.
#ifndef SHPIO_TOOL_CRS_AREA_H
#define SHPIO_TOOL_CRS_AREA_H

#include <string>

#include "sources/layer.h"

namespace shpio_tool {

// Test the bounds (adfMin/adfMax: x, y) against the system that crsText
// names (WKT in any dialect, an EPSG code, a PROJ string), as PROJ knows
// its area of use:
//  - a longitude/latitude system: bounds beyond -180 .. 180, -90 .. 90
//    cannot be in it;
//  - a projected system: bounds that fit -180 .. 180, -90 .. 90 and lie
//    outside its area, while the area holds them read as degrees, look
//    like longitude/latitude;
//  - any system: bounds that lie far outside its area (by more than half
//    the area's size, at least 2 degrees).
// Returns one line that says what is wrong (beginning with `label`, the
// name of the .prj or option the text came from), or "" when the bounds
// can be in the system, when PROJ does not know its area, or for an empty
// box (all four zero).  Never throws for a text PROJ cannot read: the
// commands that reproject say that themselves.
std::string AreaOfUseProblem(const std::string &label, const std::string &crsText, const double *adfMin,
                             const double *adfMax);

// The same for the system of the layer's coordinates: the one `from` names
// (the --from option) when it is not empty, else the layer's .prj when it
// has a usable one (see ReadLayerSideFile; an unreadable one throws as
// there).
std::string LayerAreaOfUseProblem(const Layer &layer, const double *adfMin, const double *adfMax,
                                  const std::string &from = std::string());

} // namespace shpio_tool

#endif
