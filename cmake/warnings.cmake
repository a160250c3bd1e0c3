# The warning options of the project's own targets (the engine, its tests, the extension module, the benchmark and
# the fuzz target), given to each with target_compile_options. Dependencies' headers come in as system headers
# (imported targets, NumPy's folder marked SYSTEM), so their warnings stay out of the build.
#
# MORVEK_WERROR is off by default, so that a warning a newer compiler adds never stops `pip install .`; the test
# builds of scripts/test turn it on.
option(MORVEK_WERROR "Treat warnings in the project's own code as errors" OFF)
set(MORVEK_WARNING_OPTIONS -Wall -Wextra)
if(MORVEK_WERROR)
  list(APPEND MORVEK_WARNING_OPTIONS -Werror)
endif()
