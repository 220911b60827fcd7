// Renders a believable demo shoot of equirectangular 360-degree photos: a small synthetic house
// (rooms with their own wall colours, floors, doors and windows) and its garden, seen from
// camera positions along a walk, with capture times, sub-seconds, GPS and headings.
//
//   make_demo_shoot <folder> [--width N] [--count N] [--seed N] [--rooms]
//
// The shoot holds three capture sections separated by pauses, one place photographed in three
// directions, a timelapse series of 14 frames, and the clutter real folders have: a byte copy
// in a backup folder, a phone shot in the same second as a camera shot, a "thumbnails" folder,
// a "_preview" file, a frame taken with the lens cap on and one 4:3 photo.
//
// With --rooms the shoot is a house photographed room by room instead: 22 positions over two
// floors, 48 to 85 s apart, a few of them photographed twice in another direction, GPS with
// about a metre of noise, a pause on the stairs between the floors.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <vips/vips8>

#include "kalvo_tour/support/clock.hpp"
#include "kalvo_tour/support/files.hpp"
#include "kalvo_tour/support/image.hpp"
#include "support/fixtures.hpp"

namespace fs = std::filesystem;

namespace {

constexpr double PI = std::numbers::pi;
constexpr double ORIGIN_LATITUDE = 48.137154;
constexpr double ORIGIN_LONGITUDE = 11.576124;
constexpr double ORIGIN_ALTITUDE = 519.0;
constexpr double CAMERA_HEIGHT = 1.6;
constexpr double ROOM_HEIGHT = 2.6;

struct Rgb {
  double r = 0, g = 0, b = 0;
};
Rgb operator*(Rgb c, double f) { return {c.r * f, c.g * f, c.b * f}; }
Rgb operator+(Rgb a, Rgb b) { return {a.r + b.r, a.g + b.g, a.b + b.b}; }
Rgb mix(Rgb a, Rgb b, double t) { return a * (1 - t) + b * t; }

std::uint32_t hash3(std::int64_t x, std::int64_t y, std::uint32_t seed) {
  std::uint64_t h = static_cast<std::uint64_t>(x) * 0x9E3779B97F4A7C15ULL ^
                    static_cast<std::uint64_t>(y) * 0xC2B2AE3D27D4EB4FULL ^ seed * 0x165667B1ULL;
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ULL;
  h ^= h >> 32;
  return static_cast<std::uint32_t>(h);
}
double unit(std::uint32_t h) { return (h & 0xFFFFFF) / static_cast<double>(0xFFFFFF); }

// ---- the house ----------------------------------------------------------------------------

// An opening in a wall: wall 0 is z = z0 (south), 1 x = x1 (east), 2 z = z1 (north),
// 3 x = x0 (west); `from`/`to` run along the wall in metres from its left end seen inside.
struct Opening {
  int wall = 0;
  double from = 0, to = 0, bottom = 0, top = 0;
  bool window = false;
};

struct Room {
  std::string name;
  double x0, z0, x1, z1;
  Rgb wall;
  Rgb floor_a, floor_b;
  bool tiles = false;  // tiles instead of planks
  std::vector<Opening> openings;
  Rgb painting;
};

std::vector<Room> house() {
  const Rgb oak{168, 124, 82}, oak_dark{140, 98, 62}, tile_light{214, 210, 200},
      tile_dark{92, 98, 104}, grey{150, 150, 146}, grey_dark{120, 122, 120};
  auto door = [](int wall, double at) { return Opening{wall, at, at + 0.9, 0.0, 2.05, false}; };
  auto window = [](int wall, double at, double width = 1.4) {
    return Opening{wall, at, at + width, 0.9, 2.2, true};
  };
  return {
      {"Flur", 0, 0, 3.2, 6, {232, 226, 208}, grey, grey_dark, true,
       {door(0, 1.1), door(1, 1.5), door(1, 4.0), door(3, 2.5), door(2, 1.2)}, {40, 90, 160}},
      {"Wohnzimmer", 3.2, 0, 9.2, 5.5, {206, 222, 190}, oak, oak_dark, false,
       {door(3, 3.2), window(0, 1.0, 2.4), window(0, 4.0), window(1, 1.5, 2.0)}, {190, 70, 50}},
      {"Küche", -4.2, 0, 0, 4.5, {246, 232, 160}, tile_light, tile_dark, true,
       {door(1, 1.8), window(2, 1.2), window(3, 1.5)}, {60, 140, 80}},
      {"Bad", -4.2, 4.5, 0, 8, {170, 206, 226}, {236, 240, 242}, {180, 200, 214}, true,
       {door(1, 0.6), window(2, 1.6, 0.9)}, {230, 190, 60}},
      {"Schlafzimmer", 3.2, 5.5, 8.2, 10, {214, 196, 222}, oak, oak_dark, false,
       {door(3, 1.0), window(2, 1.8, 1.8), window(1, 1.2)}, {80, 60, 140}},
      {"Arbeitszimmer", 0, 6, 3.2, 10, {236, 206, 180}, oak_dark, oak, false,
       {door(0, 1.2), window(2, 1.0, 1.2)}, {30, 30, 30}},
  };
}

struct Vec {
  double x, y, z;
};

// Colour seen along direction d from c inside `room`.
Rgb shade_room(const Room& room, Vec c, Vec d, std::uint32_t seed, double light) {
  auto slab = [](double pos, double dir, double lo, double hi) {
    if (std::fabs(dir) < 1e-12) return 1e30;
    return ((dir > 0 ? hi : lo) - pos) / dir;
  };
  const double tx = slab(c.x, d.x, room.x0, room.x1);
  const double ty = slab(c.y, d.y, 0.0, ROOM_HEIGHT);
  const double tz = slab(c.z, d.z, room.z0, room.z1);
  const double t = std::min({tx, ty, tz});
  const Vec p{c.x + t * d.x, c.y + t * d.y, c.z + t * d.z};
  Rgb colour;
  double facing = 0;
  if (t == ty && d.y < 0) {  // floor
    facing = -d.y;
    if (room.tiles) {
      const bool even = (static_cast<int>(std::floor(p.x / 0.5)) + static_cast<int>(std::floor(p.z / 0.5))) % 2 == 0;
      colour = even ? room.floor_a : room.floor_b;
      const double fx = p.x / 0.5 - std::floor(p.x / 0.5), fz = p.z / 0.5 - std::floor(p.z / 0.5);
      if (fx < 0.03 || fz < 0.03) colour = colour * 0.7;  // grout
    } else {
      const auto plank = static_cast<std::int64_t>(std::floor(p.x / 0.18));
      const double shift = unit(hash3(plank, 7, seed)) * 1.8;
      const auto board = static_cast<std::int64_t>(std::floor((p.z + shift) / 1.8));
      colour = mix(room.floor_a, room.floor_b, unit(hash3(plank, board, seed)));
      colour = colour * (0.92 + 0.08 * std::sin(p.z * 23.0 + plank));  // grain
      const double fx = p.x / 0.18 - std::floor(p.x / 0.18);
      if (fx < 0.05) colour = colour * 0.6;  // seams
    }
  } else if (t == ty) {  // ceiling with a lamp in the middle
    facing = d.y;
    const double mx = (room.x0 + room.x1) / 2, mz = (room.z0 + room.z1) / 2;
    const double r = std::hypot(p.x - mx, p.z - mz);
    colour = r < 0.25 ? Rgb{255, 250, 225} : Rgb{238, 238, 232};
    if (r < 0.25) facing = 1.6;
  } else {  // a wall
    int wall;
    double along;
    if (t == tz) {
      wall = d.z < 0 ? 0 : 2;
      along = wall == 0 ? p.x - room.x0 : room.x1 - p.x;
      facing = std::fabs(d.z);
    } else {
      wall = d.x > 0 ? 1 : 3;
      along = wall == 1 ? p.z - room.z0 : room.z1 - p.z;
      facing = std::fabs(d.x);
    }
    colour = room.wall * (0.94 + 0.06 * unit(hash3(static_cast<std::int64_t>(along * 40),
                                                     static_cast<std::int64_t>(p.y * 40), seed)));
    if (p.y < 0.1) colour = Rgb{245, 245, 240};  // skirting
    // A painting on the north wall.
    const double wall_length = room.x1 - room.x0;
    if (wall == 2 && std::fabs(along - wall_length / 2) < 0.5 && p.y > 1.2 && p.y < 1.9) {
      const bool edge = std::fabs(along - wall_length / 2) > 0.45 || p.y < 1.25 || p.y > 1.85;
      colour = edge ? Rgb{60, 45, 30}
                    : mix(room.painting, Rgb{250, 240, 210},
                          0.5 + 0.5 * std::sin(along * 11.0 + p.y * 7.0 + seed % 7));
    }
    for (const Opening& o : room.openings) {
      if (o.wall != wall || along < o.from - 0.06 || along > o.to + 0.06 || p.y < o.bottom - 0.06 ||
          p.y > o.top + 0.06) {
        continue;
      }
      const bool frame = along < o.from || along > o.to || p.y < o.bottom || p.y > o.top;
      if (frame) {
        colour = o.window ? Rgb{250, 250, 250} : Rgb{110, 80, 50};
      } else if (o.window) {
        const double mid = (o.from + o.to) / 2;
        const bool bar = std::fabs(along - mid) < 0.03 || std::fabs(p.y - (o.bottom + o.top) / 2) < 0.03;
        colour = bar ? Rgb{250, 250, 250}
                     : mix(Rgb{205, 228, 250}, Rgb{120, 170, 235}, (p.y - o.bottom) / (o.top - o.bottom));
        facing = 1.5;  // daylight
      } else {
        colour = Rgb{150, 108, 68} * (0.9 + 0.1 * std::sin(p.y * 9.0));  // door leaf
        if (std::fabs(along - (o.to - 0.12)) < 0.04 && std::fabs(p.y - 1.0) < 0.04) {
          colour = Rgb{220, 210, 160};  // handle
        }
      }
    }
  }
  const double lighting = light * (0.62 + 0.38 * std::min(1.5, facing)) / (1.0 + 0.025 * t);
  return colour * lighting;
}

// The garden: sky, sun, lawn with a path, the house as a block.
Rgb shade_garden(Vec c, Vec d, std::uint32_t seed, double light, double cloud_phase) {
  // The house as a box south of the lawn.
  const double hx0 = -6, hx1 = 12, hz0 = -22, hz1 = -12, hy = 6.5;
  double t_near = -1e30, t_far = 1e30;
  int axis = -1;
  const double lo[3] = {hx0, -1, hz0}, hi[3] = {hx1, hy, hz1};
  const double pos[3] = {c.x, c.y, c.z}, dir[3] = {d.x, d.y, d.z};
  bool hit = true;
  for (int i = 0; i < 3 && hit; ++i) {
    if (std::fabs(dir[i]) < 1e-12) {
      if (pos[i] < lo[i] || pos[i] > hi[i]) hit = false;
      continue;
    }
    double a = (lo[i] - pos[i]) / dir[i], b = (hi[i] - pos[i]) / dir[i];
    if (a > b) std::swap(a, b);
    if (a > t_near) t_near = a, axis = i;
    t_far = std::min(t_far, b);
    if (t_near > t_far) hit = false;
  }
  if (hit && t_near > 0) {
    const Vec p{c.x + t_near * d.x, c.y + t_near * d.y, c.z + t_near * d.z};
    Rgb wall{236, 230, 214};
    const double u = axis == 0 ? p.z : p.x;
    const double fu = u / 2.2 - std::floor(u / 2.2), fy = p.y / 2.7 - std::floor(p.y / 2.7);
    if (axis != 1 && fu > 0.3 && fu < 0.75 && fy > 0.35 && fy < 0.85) wall = Rgb{70, 90, 120};
    if (axis == 1) wall = Rgb{150, 60, 50};  // roof seen from above (unlikely)
    return wall * light * (axis == 2 ? 1.0 : 0.8);
  }
  if (d.y >= 0) {
    const double elevation = std::asin(std::min(1.0, d.y));
    Rgb sky = mix(Rgb{200, 222, 245}, Rgb{70, 130, 215}, std::min(1.0, elevation / 1.2));
    const double sun = d.x * 0.5 + d.y * 0.6 + d.z * 0.62;
    if (sun > 0.995) return Rgb{255, 255, 240} * std::max(light, 0.8);
    const double cloud = std::sin(d.x * 9 + cloud_phase) * std::sin(d.z * 7 - cloud_phase * 0.5) +
                         0.5 * std::sin(d.x * 23 + d.z * 17 + cloud_phase);
    if (cloud > 0.6 && d.y > 0.05) sky = mix(sky, Rgb{248, 248, 250}, std::min(1.0, (cloud - 0.6) * 2));
    return sky * light;
  }
  const double t = -c.y / d.y;
  const Vec p{c.x + t * d.x, 0, c.z + t * d.z};
  Rgb ground;
  if (std::fabs(p.x - 2.0 - 0.15 * p.z) < 1.0) {  // gravel path
    ground = Rgb{180, 172, 150} * (0.85 + 0.3 * unit(hash3(static_cast<std::int64_t>(p.x * 30),
                                                            static_cast<std::int64_t>(p.z * 30), seed)));
  } else {
    ground = Rgb{76, 128, 52} * (0.8 + 0.4 * unit(hash3(static_cast<std::int64_t>(p.x * 12),
                                                        static_cast<std::int64_t>(p.z * 12), seed)));
  }
  const double haze = std::min(1.0, t / 120.0);
  return mix(ground * light, Rgb{200, 215, 225} * light, haze);
}

// ---- photos -------------------------------------------------------------------------------

struct Shot {
  std::string file;           // path relative to the folder
  std::optional<int> room;    // index into house(); none for the garden
  double x = 0, z = 0;        // camera position in the scene, metres
  double heading = 0;         // degrees, 0 = north (+z)
  double seconds = 0;         // after the shoot's start
  double light = 1.0;
  double cloud_phase = 0;
  int width = 0, height = 0;  // 0: the shoot's size
  bool lens_cap = false;
  double gps_east = 0, gps_north = 0;  // GPS position in metres from the origin
  std::optional<std::string> copy_of;  // byte copy of an earlier file
};

vips::VImage render(const Shot& shot, int width, int height, std::uint32_t seed) {
  const std::vector<Room> rooms = house();
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  std::vector<double> sin_yaw(width), cos_yaw(width);
  const double heading = shot.heading * PI / 180.0;
  for (int u = 0; u < width; ++u) {
    const double yaw = heading + ((u + 0.5) / width - 0.5) * 2 * PI;
    sin_yaw[u] = std::sin(yaw);
    cos_yaw[u] = std::cos(yaw);
  }
  const Vec camera{shot.x, CAMERA_HEIGHT, shot.z};
  for (int v = 0; v < height; ++v) {
    const double pitch = PI / 2 - (v + 0.5) / height * PI;
    const double cp = std::cos(pitch), sp = std::sin(pitch);
    for (int u = 0; u < width; ++u) {
      const Vec d{cp * sin_yaw[u], sp, cp * cos_yaw[u]};
      Rgb colour;
      if (shot.lens_cap) {
        colour = Rgb{1, 1, 1} * (0.6 + 0.8 * unit(hash3(u, v, seed)));
      } else if (shot.room) {
        colour = shade_room(rooms[*shot.room], camera, d, seed, shot.light);
      } else {
        colour = shade_garden(camera, d, seed, shot.light, shot.cloud_phase);
      }
      // Sensor noise.
      const double noise = shot.lens_cap ? 0 : (unit(hash3(u, v, seed ^ 0xA5A5u)) - 0.5) * 8;
      std::uint8_t* px = &rgb[(static_cast<std::size_t>(v) * width + u) * 3];
      px[0] = static_cast<std::uint8_t>(std::clamp(colour.r + noise, 0.0, 255.0));
      px[1] = static_cast<std::uint8_t>(std::clamp(colour.g + noise, 0.0, 255.0));
      px[2] = static_cast<std::uint8_t>(std::clamp(colour.b + noise, 0.0, 255.0));
    }
  }
  VipsImage* raw = vips_image_new_from_memory_copy(rgb.data(), rgb.size(), width, height, 3,
                                                   VIPS_FORMAT_UCHAR);
  if (!raw) throw vips::VError();
  return vips::VImage(raw).copy(
      vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

std::string jpeg_bytes(const vips::VImage& image) {
  return kalvo_tour::blob_bytes(
      image.jpegsave_buffer(vips::VImage::option()->set("Q", 90)->set("strip", true)));
}

/// Capture time of a shot: seconds after 21 January 2024, 10:00:00 local time.
kalvo_tour::LocalTime capture_time(double seconds) {
  return kalvo_tour::make_local_time(2024, 1, 21, 10) +
         std::chrono::microseconds(std::llround(seconds * 1e6));
}

/// "2024:01:21 10:00:00", the EXIF form of a time.
std::string exif_time(kalvo_tour::LocalTime t) {
  std::string text = kalvo_tour::iso_seconds(t);
  text[4] = text[7] = ':';
  text[10] = ' ';
  return text;
}

std::string with_exif(const std::string& jpeg, const Shot& shot) {
  const kalvo_tour::LocalTime t = capture_time(shot.seconds);
  const auto micro = std::chrono::duration_cast<std::chrono::microseconds>(
                         t - std::chrono::floor<std::chrono::seconds>(t)).count();
  const bool phone = shot.file.find("IMG_") != std::string::npos;
  return kalvo_tour::testing::add_exif(
      jpeg, {.date_time_original = exif_time(t),
             .date_time = exif_time(t),
             .subsec_time_original = fmt::format("{:03}", micro / 1000),
             .orientation = 1,
             .make = phone ? "Mobiltelefon" : "Kalvo",
             .model = phone ? "Kamera" : "Kalvo 360",
             .latitude = ORIGIN_LATITUDE + shot.gps_north / 111320.0,
             .longitude = ORIGIN_LONGITUDE + shot.gps_east / (111320.0 *
                                                               std::cos(ORIGIN_LATITUDE * PI / 180.0)),
             .altitude_m = ORIGIN_ALTITUDE,
             .gps_direction = std::fmod(std::fmod(shot.heading, 360.0) + 360.0, 360.0)});
}

void write_file(const fs::path& path, const std::string& bytes, double seconds) {
  kalvo_tour::testing::write_bytes(path, bytes);
  // The file time follows the capture a few seconds later, as a camera's card would show.
  kalvo_tour::testing::set_modified_time(path, capture_time(seconds + 3));
}

// ---- the shoot ----------------------------------------------------------------------------

std::vector<Shot> plan_shoot(int walk_count, std::uint32_t seed) {
  std::vector<Shot> shots;
  int number = 1;
  auto camera_name = [&]() { return fmt::format("R{:07}.JPG", 10000 + number++); };
  auto jitter = [&](int i, double amount) { return (unit(hash3(i, 99, seed)) - 0.5) * amount; };
  const std::vector<Room> rooms = house();

  // Section 1: a walk through the house, one capture point per position. Positions lie about
  // 18 m apart on the GPS track (indoor GPS drifts; the analysis separates them by distance)
  // and 70 to 110 s apart in time.
  const int indoor = std::max(4, walk_count);
  double clock = 0;
  for (int i = 0; i < indoor; ++i) {
    const int room = i % static_cast<int>(rooms.size());
    const Room& r = rooms[room];
    Shot s;
    s.file = camera_name();
    s.room = room;
    s.x = r.x0 + (r.x1 - r.x0) * (0.4 + 0.2 * unit(hash3(i, 1, seed)));
    s.z = r.z0 + (r.z1 - r.z0) * (0.4 + 0.2 * unit(hash3(i, 2, seed)));
    s.heading = std::fmod(i * 47.0 + jitter(i, 10), 360.0);
    s.seconds = clock + jitter(i + 100, 0.8);
    // A serpentine track, so that neighbours in time are always about 18 m apart.
    const int row = i / 4, column = row % 2 == 0 ? i % 4 : 3 - i % 4;
    s.gps_east = 18.0 * column + jitter(i + 200, 2);
    s.gps_north = 18.0 * row + jitter(i + 300, 2);
    shots.push_back(s);
    clock += 90 + jitter(i + 400, 40);
    if (i == 1) {
      // The lens cap was still on for one frame.
      Shot cap = s;
      cap.file = camera_name();
      cap.lens_cap = true;
      cap.seconds = clock - 40;
      shots.push_back(cap);
    }
  }

  // The living room photographed in three directions from one spot: a place with several
  // viewpoints. Then a quick phone shot in the same second as the last of them.
  clock += 60;
  const double place_east = shots.back().gps_east + 16.0, place_north = shots.back().gps_north;
  for (int k = 0; k < 3; ++k) {
    Shot s;
    s.file = camera_name();
    s.room = 1;
    s.x = 6.0 + 0.1 * k, s.z = 2.6;
    s.heading = 30.0 + 120.0 * k;
    s.seconds = clock + 25.0 * k + 0.21;
    s.gps_east = place_east + jitter(k + 500, 1.5);
    s.gps_north = place_north + jitter(k + 600, 1.5);
    shots.push_back(s);
  }
  {
    Shot phone = shots.back();
    phone.file = "IMG_20240121_phone.jpg";
    phone.heading += 8;
    // Same second, later fraction.
    phone.seconds = std::floor(phone.seconds) + (phone.seconds - std::floor(phone.seconds) + 1.0) / 2;
    phone.gps_east += 0.8;
    shots.push_back(phone);
  }
  clock += 120;

  // Section 2 after a pause of 25 minutes: the garden, capture points 20 m apart.
  clock += 25 * 60;
  const int garden = std::max(3, walk_count / 2);
  for (int i = 0; i < garden; ++i) {
    Shot s;
    s.file = camera_name();
    s.x = -4.0 + 6.0 * i, s.z = 4.0 + 3.0 * (i % 2);
    s.heading = std::fmod(200.0 + 35.0 * i, 360.0);
    s.seconds = clock;
    s.cloud_phase = i * 0.4;
    s.gps_east = -30.0 + 20.0 * i;
    s.gps_north = -40.0 - 6.0 * (i % 2);
    shots.push_back(s);
    clock += 100 + jitter(i + 700, 30);
  }
  // One ordinary 4:3 photo of the lawn.
  {
    Shot photo = shots.back();
    photo.file = "IMG_0815.jpg";
    photo.width = 1600, photo.height = 1200;
    photo.seconds += 30;
    shots.push_back(photo);
  }

  // Section 3 after 15 minutes: a timelapse of the garden from a tripod, 14 frames every
  // 15 seconds while the light changes.
  clock += 15 * 60;
  for (int i = 0; i < 14; ++i) {
    Shot s;
    s.file = camera_name();
    s.x = 3.0, s.z = 8.0;
    s.heading = 180.0;
    s.seconds = clock + 15.0 * i + jitter(i + 800, 1.0);
    s.light = 1.0 - 0.012 * i;
    s.cloud_phase = 0.05 * i;
    s.gps_east = 10.0 + jitter(i + 900, 1.0);
    s.gps_north = -70.0 + jitter(i + 950, 1.0);
    shots.push_back(s);
  }

  // Clutter: a backup copy, thumbnails and an exported preview.
  const Shot& original = shots[4];
  Shot backup;
  backup.file = "Sicherung/" + original.file;
  backup.copy_of = original.file;
  backup.seconds = original.seconds;
  shots.push_back(backup);
  return shots;
}


/// A house photographed room by room on two floors (see the file's comment). The GPS track is
/// the floor plan enlarged 2.5 times (indoor fixes are that far off anyway), so directions on it
/// are the true directions between the positions.
std::vector<Shot> plan_room_shoot(std::uint32_t seed) {
  struct Spot {
    int room;
    double x, z;
  };
  // Route through both floors (the same layout above and below): hall, kitchen, bath, hall,
  // study, bedroom, living room.
  const std::vector<Spot> spots = {
      {0, 1.6, 1.5}, {2, -2.1, 2.2}, {3, -2.1, 6.2}, {0, 1.6, 4.5}, {5, 1.6, 7.2}, {5, 1.6, 9.0},
      {4, 4.6, 7.8}, {4, 6.9, 7.8}, {1, 6.2, 4.2}, {1, 7.6, 1.8}, {1, 4.8, 1.8},
  };
  constexpr double GPS_SCALE = 2.5;
  std::vector<Shot> shots;
  int number = 1;
  auto camera_name = [&]() { return fmt::format("R{:07}.JPG", 20000 + number++); };
  auto jitter = [&](int i, double amount) { return (unit(hash3(i, 77, seed)) - 0.5) * amount; };
  double clock = 0;
  int n = 0;
  for (int floor = 0; floor < 2; ++floor) {
    if (floor == 1) clock += 420;  // up the stairs, a pause longer than the grouping's gap
    for (std::size_t k = 0; k < spots.size(); ++k, ++n) {
      const Spot& p = spots[k];
      Shot s;
      s.file = camera_name();
      s.room = p.room;
      s.x = p.x, s.z = p.z;
      s.heading = std::fmod(n * 47.0 + jitter(n, 10) + 360.0, 360.0);
      s.seconds = clock;
      s.light = floor == 0 ? 1.0 : 0.9;
      s.gps_east = GPS_SCALE * p.x + jitter(n + 100, 1.2);
      s.gps_north = GPS_SCALE * p.z + jitter(n + 200, 1.2);
      shots.push_back(s);
      if (k % 4 == 2) {
        // The same spot once more, turned, half a minute later.
        Shot again = s;
        again.file = camera_name();
        again.heading = std::fmod(s.heading + 100.0, 360.0);
        again.seconds = clock + 30 + jitter(n + 300, 4);
        again.gps_east = GPS_SCALE * p.x + jitter(n + 400, 1.2);
        again.gps_north = GPS_SCALE * p.z + jitter(n + 500, 1.2);
        shots.push_back(again);
        clock += 30;
      }
      clock += 66.5 + jitter(n + 600, 37);  // 48 to 85 s to the next position
    }
  }
  return shots;
}

int usage() {
  std::fprintf(stderr, "Aufruf: make_demo_shoot <Ordner> [--width N] [--count N] [--seed N] [--rooms]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  fs::path folder;
  int width = 2048, count = 8;
  std::uint32_t seed = 1;
  bool rooms = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> long {
      if (i + 1 >= argc) throw std::invalid_argument(arg);
      return std::stol(argv[++i]);
    };
    try {
      if (arg == "--width") {
        width = static_cast<int>(value());
      } else if (arg == "--count") {
        count = static_cast<int>(value());
      } else if (arg == "--rooms") {
        rooms = true;
      } else if (arg == "--seed") {
        seed = static_cast<std::uint32_t>(value());
      } else if (!arg.empty() && arg[0] == '-') {
        return usage();
      } else {
        folder = arg;
      }
    } catch (const std::exception&) {
      return usage();
    }
  }
  if (folder.empty() || width < 64 || width > 16384 || count < 1 || count > 500) return usage();
  width -= width % 2;
  const int height = width / 2;

  kalvo_tour::init_image_library();
  fs::create_directories(folder);
  const std::vector<Shot> shots = rooms ? plan_room_shoot(seed) : plan_shoot(count, seed);
  int written = 0;
  for (std::size_t i = 0; i < shots.size(); ++i) {
    const Shot& shot = shots[i];
    std::string bytes;
    if (shot.copy_of) {
      bytes = kalvo_tour::read_file_bytes(folder / *shot.copy_of);
    } else {
      const int w = shot.width ? shot.width : width, h = shot.height ? shot.height : height;
      const vips::VImage image = render(shot, w, h, seed * 7919u + static_cast<std::uint32_t>(i));
      bytes = with_exif(jpeg_bytes(image), shot);
      // Small copies, as a viewer program leaves them, for the first few photos.
      if (i < 4 && !shot.lens_cap) {
        const vips::VImage small = image.resize(256.0 / w, vips::VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3));
        write_file(folder / "thumbnails" / shot.file, jpeg_bytes(small), shot.seconds);
        ++written;
      }
      if (i == 5) {
        const vips::VImage preview = image.resize(1024.0 / w);
        const std::string stem = fs::path(shot.file).stem().string();
        write_file(folder / (stem + "_preview.jpg"), jpeg_bytes(preview), shot.seconds);
        ++written;
      }
    }
    write_file(folder / shot.file, bytes, shot.seconds);
    ++written;
  }
  std::printf("%d Dateien in %s geschrieben (%d × %d).\n", written, folder.string().c_str(), width,
              height);
  return 0;
}
