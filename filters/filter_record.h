// What the two filter classes share: the picture and region fields at the
// start of their instance records, the region rule of Run, and Close.
#pragma once
#include <algorithm>
#include <cstdint>

#include "interface/host_services.h"
#include "interface/registration.h"
#include "pixels/frame.h"

// The picture and region properties that both classes register first, in this
// order (maxima before minima; each record carries its own field's offset).
#define XKV_FILTER_PROPERTIES(Record)                                                     \
  XKV_STANDARD_PROPERTY("SourcePicture", "Picture", Record, SourcePicture),               \
      XKV_STANDARD_PROPERTY("DestinationPicture", "Picture", Record, DestinationPicture), \
      XKV_STANDARD_PROPERTY("MaxX", "Integer", Record, MaxX),                             \
      XKV_STANDARD_PROPERTY("MinX", "Integer", Record, MinX),                             \
      XKV_STANDARD_PROPERTY("MaxY", "Integer", Record, MaxY),                             \
      XKV_STANDARD_PROPERTY("MinY", "Integer", Record, MinY)

namespace xkv {

// The region that Run works on, from the record's MinX, MinY, MaxX, MaxY and
// the source's size. A maximum counts only while it is below the picture's
// size and above its minimum; otherwise the region reaches the picture's edge.
// A minimum below 0 counts as 0, so the region never starts outside the
// picture (and 0 as maximum still means "to the edge").
template <class Record>
Region FilterRegion(const Record& d, std::int32_t width, std::int32_t height) {
  const std::int32_t minX = std::max<std::int32_t>(d.MinX, 0);
  const std::int32_t minY = std::max<std::int32_t>(d.MinY, 0);
  const std::int32_t rowLimit = d.MaxY < height && d.MaxY > minY ? d.MaxY : height;
  const std::int32_t columnLimit = d.MaxX < width && d.MaxX > minX ? d.MaxX : width;
  return Region{minX, minY, columnLimit, rowLimit};
}

// Gives back the reference a picture field holds and clears the field.
inline void ReleasePictureField(PictureRef& field) {
  if (field) {
    host::REALUnlockObject(field);
    field = 0;
  }
}

// Close and the destructor: the source, then the destination; a second call
// finds both nil and does nothing.
template <class Record>
void ReleaseFilterPictures(Record& d) {
  ReleasePictureField(d.SourcePicture);
  ReleasePictureField(d.DestinationPicture);
}

}  // namespace xkv
