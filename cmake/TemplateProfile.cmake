# Trains the template engine for profile feedback (see src/jinja/CMakeLists.txt):
#   cmake -DSOURCE_DIR=... -DPROFILE_DIR=... -DBUILD_TYPE=... -DCXX_COMPILER=...
#         -DCXX_FLAGS=... -DJEMALLOC=... -P TemplateProfile.cmake
# Builds the engine with counters in PROFILE_DIR/build, and when that build
# changed renders the benchmark pages with it into PROFILE_DIR/counts and
# touches PROFILE_DIR/trained.stamp. Run by the main build only when the
# engine, the support library or the sample pages changed.
set(build ${PROFILE_DIR}/build)
set(counts ${PROFILE_DIR}/counts)
set(stamp ${PROFILE_DIR}/trained.stamp)

# Configured again whenever the main build's settings changed.
set(args -DCMAKE_BUILD_TYPE=${BUILD_TYPE} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
         -DCMAKE_CXX_FLAGS=${CXX_FLAGS} -DNORVELKA_JEMALLOC=${JEMALLOC}
         -DNORVELKA_BUILD_TESTS=OFF -DNORVELKA_TEMPLATE_PROFILE=OFF
         -DNORVELKA_TEMPLATE_PROFILE_TRAINING=${counts})
set(configured "")
if(EXISTS ${build}/build.ninja AND EXISTS ${PROFILE_DIR}/configured.txt)
  file(READ ${PROFILE_DIR}/configured.txt configured)
endif()
if(NOT configured STREQUAL "${args}")
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build} -G Ninja ${args}
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(WRITE ${PROFILE_DIR}/configured.txt "${args}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${build} --target jinja_training_render
                OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "Training build of the template engine failed:\n${out}")
endif()

set(render ${build}/jinja_training_render)
if(EXISTS ${stamp} AND NOT ${render} IS_NEWER_THAN ${stamp})
  return()
endif()

# Counters of an older engine would be added to the new ones.
file(REMOVE_RECURSE ${counts})
set(data ${PROFILE_DIR}/pages.json)
execute_process(COMMAND /usr/bin/python3 ${SOURCE_DIR}/bench/jinja/bench_jinja2.py data
                OUTPUT_FILE ${data} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "No sample data for the template engine's training (python3-jinja2 missing?)")
endif()
foreach(page customers.html orders.html report.html)
  execute_process(COMMAND ${render} --repeat 10 ${SOURCE_DIR}/bench/jinja/templates ${page} ${data}
                  OUTPUT_QUIET ERROR_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "Training render of ${page} failed")
  endif()
endforeach()
file(TOUCH ${stamp})
