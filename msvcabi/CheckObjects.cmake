# Fails the build on what this leg would compile but get wrong on Windows:
#
#   - thread-safe function-local statics: their guard functions
#     (_Init_thread_*) belong to Microsoft's static runtime, which is not
#     linked here;
#   - references to pthread functions, weak ones above all: libstdc++'s
#     thread layer calls winpthreads through weak references, which this leg
#     does not link, so a lock compiles, finds nothing at run time and does
#     not lock (where the compiler sees the weak address is null it drops
#     the call without a trace, which is why <mutex> and <thread> are
#     refused where they are included, msvcabi/include);
#   - __chkstk, the stack probe of frames past 4 KiB: also the static
#     runtime's; a frame that size also has no place in a shading call.
#
#   cmake -DNM=<llvm-nm> -DOBJECTS=a.obj|b.obj|... -P CheckObjects.cmake
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" objects "${OBJECTS}")
set(failures "")
foreach(object IN LISTS objects)
  execute_process(COMMAND ${NM} --no-sort ${object}
    OUTPUT_VARIABLE symbols RESULT_VARIABLE result ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "CheckObjects: ${NM} failed on ${object}: ${error}")
  endif()
  get_filename_component(name ${object} NAME)
  string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^[0-9a-fA-F]*[ \t]+([A-Za-z])[ \t]+(.+)$")
      continue()
    endif()
    set(type "${CMAKE_MATCH_1}")
    set(symbol "${CMAKE_MATCH_2}")
    # Defined symbols are the object's own, except weak ones, which on COFF
    # stand for a reference that may stay unresolved.
    if(NOT type MATCHES "^[UwWv]$")
      continue()
    endif()
    if(symbol MATCHES "^_Init_thread_|^__cxa_guard_")
      string(APPEND failures "  ${name}: a thread-safe local static (${symbol}): make it constant-initialised or move it out of the function\n")
    elseif(symbol MATCHES "pthread_|^_Mtx_|^_Cnd_|^_Thrd_")
      string(APPEND failures "  ${name}: a thread library function (${symbol}) that this module does not link\n")
    elseif(symbol STREQUAL "__chkstk")
      string(APPEND failures "  ${name}: a stack frame past 4 KiB needs the stack probe __chkstk\n")
    endif()
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "the library's objects hold what the host's ABI build cannot carry:\n${failures}")
endif()
