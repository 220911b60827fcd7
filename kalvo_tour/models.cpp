/*
 * Derives output names from a record: scene id plus the source's last extension in lower case, so
 * "A.B.JPG" with id "a-b" yields "a-b.jpg", a suffixless source "a-b.jpg".
 */
#include "kalvo_tour/models.hpp"

#include "kalvo_tour/support/files.hpp"
#include "kalvo_tour/support/text.hpp"

namespace kalvo_tour {

std::string ImageRecord::filename() const { return path_text(source.filename()); }

std::string ImageRecord::asset_name() const {
  const std::string name = filename();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return scene_id + ".jpg";
  std::string ext = name.substr(dot);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scene_id + ext;
}

}  // namespace kalvo_tour
