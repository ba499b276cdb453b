// Prints how long reading the print data of a 3MF file takes, per file and
// per MiB of file: every real slicer file of the fixtures (largest first) and
// a generated sliced project whose model settings name many objects, so that
// the XML reading dominates. Also the main picture of each file.
//
//   slicer_bench_reader [runs] [fixture folder]

#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/print_data/reader.h"
#include "app/print_data/plate_images.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Calls `f` one run after the other and returns the middle time, so that a slow first run hardly
// counts. `runs` must be at least 1. With an even number the upper of the two middle values is
// taken: of 20 runs the eleventh fastest.
template <typename F>
double median_ms(int runs, F&& f) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// Times the print data and the picture in separate series, each opening the file by its path. The
// rate per MiB refers to the packed file size.
void report(const fs::path& path, int runs) {
  const double mib = static_cast<double>(fs::file_size(path)) / (1024.0 * 1024.0);
  std::string outcome;
  const double read_ms = median_ms(runs, [&] {
    // Each run overwrites `outcome`, so the printed text describes the last one.
    const auto data = app::print_data::read_print_data(path);
    outcome = !data ? "absent" : data->source + ", " + std::to_string(data->filaments.size()) + " slots";
  });
  const double thumb_ms = median_ms(runs, [&] { (void)app::print_data::threemf_thumb(path); });
  std::printf("%-62s %7.2f MiB  read %8.3f ms  %8.3f ms/MiB  thumb %7.3f ms  (%s)\n", path.filename().string().c_str(),
              mib, read_ms, read_ms / mib, thumb_ms, outcome.c_str());
}

// A sliced project with `objects` objects of three parts each in its model settings.
fs::path generated_project(const fs::path& folder, int objects) {
  std::string model = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config>\n";
  // Spreads the extruders 1 to 4 over objects and parts: object 5 has extruder 2 and its parts
  // have 2, 3 and 4.
  for (int i = 0; i < objects; ++i) {
    model += "  <object id=\"" + std::to_string(i) + "\">\n    <metadata key=\"name\" value=\"Baugruppe - Teil " +
             std::to_string(i) + ".stl\"/>\n    <metadata key=\"extruder\" value=\"" + std::to_string(1 + i % 4) +
             "\"/>\n";
    for (int p = 0; p < 3; ++p) {
      model += "    <part id=\"" + std::to_string(p) +
               "\" subtype=\"normal_part\">\n      <metadata key=\"extruder\" value=\"" +
               std::to_string(1 + (i + p) % 4) +
               "\"/>\n      <metadata key=\"matrix\" value=\"1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1\"/>\n    </part>\n";
    }
    model += "  </object>\n";
  }
  model += "</config>\n";
  std::string slice = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config>\n";
  // Eight plates with four filaments each stay tiny beside the model settings, so they hardly
  // affect the measured time.
  for (int plate = 1; plate <= 8; ++plate) {
    slice += "<plate><metadata key=\"index\" value=\"" + std::to_string(plate) +
             "\"/><metadata key=\"prediction\" value=\"3600\"/><metadata key=\"weight\" value=\"40\"/>";
    for (int f = 1; f <= 4; ++f) {
      slice += "<filament id=\"" + std::to_string(f) + "\" type=\"PLA\" color=\"#FF0000\" used_g=\"10\"/>";
    }
    slice += "</plate>\n";
  }
  slice += "</config>\n";
  // Each list has four entries, matching the extruder numbers and filament ids 1 to 4 used above.
  const std::string settings =
      "{\"filament_colour\": [\"#FF0000\", \"#00FF00\", \"#0000FF\", \"#FFFFFF\"], \"filament_type\": [\"PLA\", "
      "\"PLA\", "
      "\"PETG\", \"PLA\"], \"filament_settings_id\": [\"Bambu PLA Basic @BBL X1C\", \"Bambu PLA Basic @BBL X1C\", "
      "\"Generic PETG @BBL X1C\", \"Bambu PLA Matte @BBL X1C\"], \"filament_vendor\": [\"Bambu Lab\", \"Bambu Lab\", "
      "\"Generic\", \"Bambu Lab\"]}";
  const fs::path path = folder / "generated_large_project.gcode.3mf";
  int error = 0;
  // ZIP_TRUNCATE discards the content of an archive already at this path.
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  const std::pair<const char*, const std::string*> entries[] = {{"Metadata/model_settings.config", &model},
                                                                {"Metadata/slice_info.config", &slice},
                                                                {"Metadata/project_settings.config", &settings}};
  for (const auto& [name, data] : entries) {
    // The final 0 leaves the buffer with the caller. libzip does not copy it and reads it only in
    // zip_close(), so the three strings must live until then.
    zip_file_add(z, name, zip_source_buffer(z, data->data(), data->size(), 0), 0);
  }
  zip_close(z);
  // Gives the unpacked size, because the repetitive XML packs very well and report() shows only
  // the small packed size, which makes this file's time per MiB look high.
  std::printf("generated project: model settings %.1f MiB unpacked\n",
              static_cast<double>(model.size()) / (1024.0 * 1024.0));
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi() gives 0 for text that is no number; the lower bound turns that into one run, as
  // median_ms() needs.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const fs::path fixtures = argc > 2 ? fs::path(argv[2]) : fs::path(NORVELKA_BENCH_FIXTURES_DIR) / "3mf";
  std::vector<fs::path> files;
  std::error_code ec;
  // With the error code a missing folder ends the loop instead of throwing, and the generated
  // project is still measured.
  for (fs::recursive_directory_iterator it(fixtures, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file() && it->path().extension() == ".3mf") files.push_back(it->path());
  }
  if (files.empty()) std::printf("no 3MF files in %s\n", fixtures.string().c_str());
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return fs::file_size(a) > fs::file_size(b); });
  std::printf("median of %d runs per file\n", runs);
  for (const auto& f : files) report(f, runs);

  // The process id keeps benchmarks running at the same time out of each other's folder.
  const fs::path tmp = fs::temp_directory_path() / ("norvelka-slicer-bench-" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  // The large project gets a quarter of the runs, 5 of the default 20, but at least one.
  report(generated_project(tmp, 20000), std::max(1, runs / 4));
  // Any value of the variable keeps the folder, even an empty one, since only its presence is
  // tested.
  if (!std::getenv("SLICER_BENCH_KEEP")) fs::remove_all(tmp);
  return 0;
}
