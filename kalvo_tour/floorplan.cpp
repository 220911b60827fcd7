// Floor plan preparation: PDF pages through MuPDF (or pdftoppm), images through the image layer.
#include "kalvo_tour/floorplan.hpp"

#include <glib.h>
#include <mupdf/fitz.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>
#include <vips/vips8>

#include "kalvo_tour/support/errors.hpp"
#include "kalvo_tour/support/files.hpp"
#include "kalvo_tour/support/image.hpp"
#include "kalvo_tour/support/process.hpp"
#include "kalvo_tour/support/text.hpp"

namespace fs = std::filesystem;
using vips::VImage;

namespace kalvo_tour {
namespace {

// Shared by both renderers: MuPDF writes exactly this name plus ".png", while pdftoppm takes it as
// a prefix and adds a page number and ".ppm". The search in render_page_poppler depends on the
// same stem.
constexpr const char* kPageFileStem = "floorplan-page";

// 20000000 as "20.000.000".
std::string grouped_digits(long number) {
  std::string digits = std::to_string(number);
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(at, ".");
  return digits;
}

[[noreturn]] void fail_plan_too_large(const fs::path& plan) {
  fail_invalid("Grundrissdatei ist größer als " +
               std::to_string(FLOORPLAN_MAX_FILE_BYTES / (1024 * 1024)) +
               " MiB; bitte eine kleinere PNG-, JPG- oder PDF-Datei wählen: " + path_text(plan));
}

// A fresh folder "floorplan-XXXXXX" inside `parent`, removed with its contents on scope exit.
class WorkingFolder {
 public:
  explicit WorkingFolder(const fs::path& parent) {
    // mkdtemp replaces the six X in place, so the template has to be a writable string and not a
    // constant.
    std::string name = path_text(parent / "floorplan-XXXXXX");
    if (::mkdtemp(name.data()) == nullptr) {
      fail_os("Arbeitsordner für den Grundriss konnte nicht angelegt werden: " + path_text(parent));
    }
    // Set only after mkdtemp has succeeded. If the constructor throws, no destructor runs and
    // there is no folder to remove.
    path_ = name;
  }
  ~WorkingFolder() {
    // The error_code overload keeps the destructor from throwing, which would end the program if
    // it ran while another exception is being handled. A folder that cannot be removed stays
    // behind silently.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // Two copies would both remove the same folder, the first while the other still uses it.
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string lower_ascii(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // the bytes of an umlaut become where char is signed.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Expects the extension with its dot and already in lower case, as floorplan_kind passes it:
// ".png" matches, "png", ".PNG" and an empty extension do not.
bool is_plan_image_extension(const std::string& extension) {
  static const char* const kAccepted[] = {".bmp", ".jpg",  ".jpeg", ".png",
                                          ".tif", ".tiff", ".webp"};
  return std::find(std::begin(kAccepted), std::end(kAccepted), extension) != std::end(kAccepted);
}

// ---------------------------------------------------------------- MuPDF

struct MupdfResult {
  bool rendered = false;
  bool stopped = false;  // the budget ran out
  // Stays 0 when the run failed before the pages were counted.
  int page_count = 0;
  std::string error;  // MuPDF's own message when it failed
};

// MuPDF's messages during one run. A document that cannot be opened makes MuPDF try to repair
// it, and when the repair fails too, the message it ends with is the repair's ("no objects
// found"); what is wrong with the file is the error that started the repair.
struct MupdfMessages {
  // Overwritten by every error, so after a failed repair it holds the repair's message.
  std::string last_error;
  // Set once, at the first repair attempt, and then kept.
  std::string repair_cause;
};

void note_error(void* user, const char* message) {
  static_cast<MupdfMessages*>(user)->last_error = message;
}

void note_warning(void* user, const char* message) {
  auto* messages = static_cast<MupdfMessages*>(user);
  // For the sequence error "A", warning "trying to repair ...", error "no objects found", this
  // stores "A" before the last error replaces it in last_error. A second repair warning changes
  // nothing.
  if (std::string_view(message).starts_with("trying to repair") && messages->repair_cause.empty()) {
    messages->repair_cause = messages->last_error;
  }
}

// Zoom for a page of `width` × `height` units: 2.0 (144 pixels per inch), lowered so that the
// longer side needs at most FLOORPLAN_MAX_SIDE pixels, since a larger rendering would only be
// shrunk to that size afterwards. 0 for a page without a usable size.
float page_zoom(float width, float height) {
  if (!std::isfinite(width) || !std::isfinite(height) || width <= 0.0f || height <= 0.0f)
    return 0.0f;
  constexpr float kZoom = 2.0f;
  const float longest = std::max(width, height);
  return longest * kZoom <= static_cast<float>(FLOORPLAN_MAX_SIDE)
             ? kZoom
             : static_cast<float>(FLOORPLAN_MAX_SIDE) / longest;
}

// Renders page `page` (from 1) of the PDF at `source` to the PNG `output` without alpha, at
// page_zoom. The interpreter reads `cookie` while it draws: another thread sets its "abort"
// when the time budget runs out, and its "progress" counts the steps of the page's drawing
// instructions.
// MuPDF reports failures by longjmp, so nothing in here owns a C++ resource across the
// guarded calls.
MupdfResult render_with_mupdf(const char* source, int page, const char* output,
                              fz_cookie* cookie, long operation_budget) {
  MupdfResult result;
  fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
  if (ctx == nullptr) {
    result.error = "MuPDF konnte nicht gestartet werden";
    return result;
  }
  MupdfMessages messages;
  fz_set_warning_callback(ctx, note_warning, &messages);
  fz_set_error_callback(ctx, note_error, &messages);
  fz_stream* stream = nullptr;
  fz_document* document = nullptr;
  fz_page* loaded = nullptr;
  fz_pixmap* pixmap = nullptr;
  fz_device* device = nullptr;
  int page_count = 0;
  bool rendered = false;
  bool opened = false;
  bool no_size = false;
  bool stopped = false;
  fz_var(stream);
  fz_var(document);
  fz_var(loaded);
  fz_var(pixmap);
  fz_var(device);
  fz_var(page_count);
  fz_var(rendered);
  fz_var(opened);
  fz_var(no_size);
  fz_var(stopped);
  fz_try(ctx) {
    fz_register_document_handlers(ctx);
    stream = fz_open_file(ctx, source);
    document = fz_open_document_with_stream(ctx, "application/pdf", stream);
    opened = true;
    page_count = fz_count_pages(ctx, document);
    if (page <= page_count) {
      loaded = fz_load_page(ctx, document, page - 1);
      // The page's size decides the pixels before any is allocated.
      const fz_rect bounds = fz_bound_page(ctx, loaded);
      const float zoom = page_zoom(bounds.x1 - bounds.x0, bounds.y1 - bounds.y0);
      if (zoom > 0.0f) {
        const fz_matrix ctm = fz_scale(zoom, zoom);
        const fz_irect box = fz_round_rect(fz_transform_rect(bounds, ctm));
        pixmap = fz_new_pixmap_with_bbox(ctx, fz_device_rgb(ctx), box, nullptr, 0);
        fz_clear_pixmap_with_value(ctx, pixmap, 0xFF);
        device = fz_new_draw_device(ctx, fz_identity, pixmap);
        fz_run_page(ctx, loaded, device, ctm, cookie);
        fz_close_device(ctx, device);
        stopped = cookie->abort != 0 || cookie->progress > operation_budget;
        if (!stopped) {
          fz_save_pixmap_as_png(ctx, pixmap, output);
          rendered = true;
        }
      } else {
        no_size = true;
      }
    }
  }
  fz_always(ctx) {
    fz_drop_device(ctx, device);
    fz_drop_pixmap(ctx, pixmap);
    fz_drop_page(ctx, loaded);
    fz_drop_document(ctx, document);
    fz_drop_stream(ctx, stream);
  }
  fz_catch(ctx) {
    result.error = !opened && !messages.repair_cause.empty() ? messages.repair_cause
                                                             : std::string(fz_caught_message(ctx));
  }
  fz_drop_context(ctx);
  if (no_size) result.error = "die Seite hat keine gültige Größe";
  result.page_count = page_count;
  result.rendered = rendered;
  result.stopped = stopped;
  return result;
}

// Sets the cookie's "abort" once the time budget has passed or the page has taken more
// drawing steps than allowed, looking every tenth of a second until it is stopped.
class RenderWatch {
 public:
  RenderWatch(fz_cookie& cookie, const detail::PdfLimits& limits)
      : thread_([this, &cookie, limits] {
          const auto deadline = std::chrono::steady_clock::now() + limits.time_budget;
          std::unique_lock lock(mutex_);
          while (!done_) {
            // The interpreter writes "progress" and reads "abort" while it draws.
            const long steps = std::atomic_ref<int>(cookie.progress).load(std::memory_order_relaxed);
            if (std::chrono::steady_clock::now() >= deadline || steps > limits.operation_budget) {
              std::atomic_ref<int>(cookie.abort).store(1, std::memory_order_relaxed);
              return;
            }
            wake_.wait_for(lock, std::chrono::milliseconds(100));
          }
        }) {}
  ~RenderWatch() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  RenderWatch(const RenderWatch&) = delete;
  RenderWatch& operator=(const RenderWatch&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

fs::path render_page_mupdf(const fs::path& source, int page, const fs::path& work_dir,
                           const detail::PdfLimits& limits) {
  const fs::path output = work_dir / (std::string(kPageFileStem) + ".png");
  fz_cookie cookie{};
  MupdfResult result;
  const auto started = std::chrono::steady_clock::now();
  {
    const RenderWatch watch(cookie, limits);
    result = render_with_mupdf(source.c_str(), page, output.c_str(), &cookie,
                               limits.operation_budget);
  }
  // MuPDF may end an aborted page quietly or with an error of its own; either way the budget
  // is what stopped it. A page finished only after its time ran out counts as over it too,
  // whether the watch saw it or not.
  const bool over_budget = result.stopped || cookie.abort != 0 ||
                           cookie.progress > limits.operation_budget ||
                           std::chrono::steady_clock::now() - started >= limits.time_budget;
  if (over_budget) {
    fail_run("PDF-Seite " + std::to_string(page) +
             " ist zu aufwendig zum Rendern (mehr als " +
             std::to_string(limits.time_budget.count() / 1000) + " Sekunden oder " +
             grouped_digits(limits.operation_budget) +
             " Zeichenschritte). Bitte den Grundriss als PNG- oder JPG-Datei wählen.");
  }
  if (!result.error.empty()) {
    fail_run("PDF-Seite " + std::to_string(page) +
             " konnte nicht gerendert werden: " + trim(result.error));
  }
  if (!result.rendered) {
    fail_invalid("PDF-Seite " + std::to_string(page) + " existiert nicht; die Datei hat " +
                 std::to_string(result.page_count) + " Seiten.");
  }
  return output;
}

// ---------------------------------------------------------------- pdftoppm

fs::path render_page_poppler(const fs::path& source, int page, const fs::path& work_dir) {
  const auto renderer = find_executable("pdftoppm");
  if (!renderer) {
    fail_run(
        "PDF-Grundrisse benötigen pdftoppm. Alternativ kann eine PNG- oder JPG-Datei gewählt "
        "werden.");
  }
  const std::string number = std::to_string(page);
  // -f and -l name the same page, so one page is written. -r sets 150 pixels per inch, close to
  // the 144 of the MuPDF path.
  const ProcessOutput output =
      run_captured({path_text(*renderer), "-f", number, "-l", number, "-r", "150",
                    path_text(source), path_text(work_dir / kPageFileStem)});
  if (output.status != 0) {
    // Takes the first non-empty text of standard error, standard output and a fixed phrase, so the
    // message never ends after the colon.
    std::string message = trim(output.err);
    if (message.empty()) message = trim(output.out);
    if (message.empty()) message = "Unbekannter PDF-Fehler";
    fail_run("PDF-Seite " + number + " konnte nicht gerendert werden: " + message);
  }
  std::vector<fs::path> pages;
  // pdftoppm pads the page number according to the document's length, so page 3 may end in
  // "-3.ppm" or "-03.ppm". Searching the fresh working folder avoids predicting the name.
  for (const auto& entry : fs::directory_iterator(work_dir)) {
    const std::string name = path_text(entry.path().filename());
    if (name.starts_with(kPageFileStem) && name.ends_with(".ppm")) pages.push_back(entry.path());
  }
  if (pages.empty()) fail_run("PDF-Seite " + number + " wurde nicht als Bild ausgegeben.");
  // Directory order is unspecified; sorting makes the choice repeatable.
  std::sort(pages.begin(), pages.end());
  return pages.front();
}

// ---------------------------------------------------------------- image to PNG

// Loads the plan image upright as 8-bit RGB. Transparent parts are laid onto white: dropping
// the alpha channel alone would turn them into whatever colour they store (often black, which
// hides dark lines drawn on a transparent background).
VImage upright_rgb_on_white(const fs::path& image_file) {
  const std::string bytes = read_bounded_file(image_file, FLOORPLAN_MAX_FILE_BYTES);
  VImage image = apply_exif_orientation(load_image(bytes, {.allow_plan_formats = true}));
  if (image.has_alpha()) {
    const bool wide = image.format() == VIPS_FORMAT_USHORT;
    const double white = wide ? 65535.0 : 255.0;
    image = image.flatten(VImage::option()
                              ->set("background", std::vector<double>(image.bands() - 1, white))
                              ->set("max_alpha", white));
    if (!wide) image = image.cast(VIPS_FORMAT_UCHAR);
  }
  return to_srgb8(image);
}

FitSize save_plan_png(const fs::path& image_file, const fs::path& destination) {
  VImage image = upright_rgb_on_white(image_file);
  const FitSize fit =
      fit_size(image.width(), image.height(), FLOORPLAN_MAX_SIDE, FLOORPLAN_MAX_SIDE);
  // A plan that already fits is not resampled and keeps its pixels.
  if (fit.width != image.width() || fit.height != image.height()) {
    image = resample_lanczos(image, fit.width, fit.height);
  }
  void* buffer = nullptr;
  std::size_t size = 0;
  try {
    // PNG is lossless, so compression 9 costs time but no quality. "strip" leaves metadata out of
    // the file.
    image.write_to_buffer(".png", &buffer, &size,
                          VImage::option()
                              ->set("compression", 9)
                              ->set("filter", VIPS_FOREIGN_PNG_FILTER_ALL)
                              ->set("strip", true));
  } catch (const vips::VError&) {
    fail_run("Grundriss konnte nicht als PNG gespeichert werden: " + path_text(destination));
  }
  // libvips allocates the buffer with GLib, so g_free must release it. The owner is set up before
  // atomic_write, so the memory is also released when writing throws.
  std::unique_ptr<void, decltype(&g_free)> owned(buffer, &g_free);
  // The PNG is complete in memory before the destination is touched, so a failed encoding leaves
  // an existing file as it was.
  atomic_write(destination, std::string_view(static_cast<const char*>(buffer), size));
  return {image.width(), image.height()};
}

}  // namespace

std::optional<Json> prepare_floorplan(const std::optional<fs::path>& source, int page,
                                      const fs::path& destination,
                                      const ProgressCallback& progress) {
  return detail::prepare_floorplan(source, page, destination, progress, detail::PdfRenderer::mupdf);
}

namespace {

// Refuses an image file too large for a floor plan before any of it is read.
void check_plan_file_size(const fs::path& plan) {
  if (detail::floorplan_kind(plan) != detail::FloorplanKind::image) return;
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(plan, ec);
  if (!ec && size > FLOORPLAN_MAX_FILE_BYTES) fail_plan_too_large(plan);
}

}  // namespace

namespace detail {

FloorplanKind floorplan_kind(const fs::path& plan) {
  // Only the name decides, the content is not read: "Plan.PDF" becomes ".pdf" and counts as a PDF,
  // while a name without an extension is refused.
  const std::string extension = lower_ascii(path_text(plan.extension()));
  if (extension == ".pdf") return FloorplanKind::pdf;
  if (is_plan_image_extension(extension)) return FloorplanKind::image;
  fail_invalid("Grundriss muss PDF, PNG, JPG, WEBP, BMP oder TIFF sein.");
}

fs::path checked_floorplan_source(const fs::path& source, int page) {
  const fs::path plan = resolve_user_path(source);
  std::error_code error;
  if (!fs::is_regular_file(plan, error)) {
    fail_not_found("Grundrissdatei nicht gefunden: " + path_text(plan));
  }
  if (page < 1) fail_invalid("Die PDF-Seite muss mindestens 1 sein.");
  floorplan_kind(plan);
  check_plan_file_size(plan);
  return plan;
}

std::optional<Json> prepare_floorplan(const std::optional<fs::path>& source, int page,
                                      const fs::path& destination, const ProgressCallback& progress,
                                      PdfRenderer renderer, const PdfLimits& limits) {
  if (!source) return std::nullopt;
  const fs::path plan = resolve_user_path(*source);
  std::error_code error;
  if (!fs::is_regular_file(plan, error)) {
    fail_not_found("Grundrissdatei nicht gefunden: " + path_text(plan));
  }
  if (page < 1) fail_invalid("Die PDF-Seite muss mindestens 1 sein.");
  const fs::path folder = fs::absolute(destination).parent_path();
  make_folders(folder);
  report(progress, "Bereite Grundriss vor: " + path_text(plan.filename()));

  const bool is_pdf = floorplan_kind(plan) == FloorplanKind::pdf;
  check_plan_file_size(plan);
  const WorkingFolder work(folder);
  fs::path image_file;
  if (is_pdf) {
    image_file = renderer == PdfRenderer::mupdf ? render_page_mupdf(plan, page, work.path(), limits)
                                                : render_page_poppler(plan, page, work.path());
  } else {
    image_file = plan;
  }

  FitSize saved{};
  try {
    saved = save_plan_png(image_file, destination);
  } catch (const FileTooLargeError&) {
    fail_plan_too_large(plan);  // it grew since it was checked
  } catch (const Error& e) {
    if (e.kind() != ErrorKind::invalid_value) throw;
    throw Error(e.kind(), "Grundriss konnte nicht gelesen werden: " + path_text(plan) + " (" +
                              e.what() + ")");
  } catch (const vips::VError&) {
    fail_invalid("Grundriss konnte nicht gelesen werden: " + path_text(plan));
  }

  Json description = Json::object();
  description["asset"] = FLOORPLAN_ASSET;
  description["sourceName"] = path_text(plan.filename());
  description["page"] = is_pdf ? Json(page) : Json(nullptr);
  description["width"] = saved.width;
  description["height"] = saved.height;
  description["note"] = FLOORPLAN_NOTE;
  return description;
}

}  // namespace detail
}  // namespace kalvo_tour
