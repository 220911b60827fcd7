# Files that the program carries inside itself: each becomes a generated header below
# ${CMAKE_BINARY_DIR}/generated/kalvo_tour/embedded/ (see embed_file.cmake).
set(KALVO_EMBEDDED_DIR ${CMAKE_BINARY_DIR}/generated/kalvo_tour/embedded)

# kalvo_embed_file(<target> <source file> <header name> <identifier>)
function(kalvo_embed_file target source header name)
  set(output ${KALVO_EMBEDDED_DIR}/${header})
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${CMAKE_SOURCE_DIR}/${source} -DOUTPUT=${output}
            -DNAME=${name} -P ${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake
    DEPENDS ${CMAKE_SOURCE_DIR}/${source} ${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake
    COMMENT "Embedding ${source}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
  target_include_directories(${target} PRIVATE ${CMAKE_BINARY_DIR}/generated)
endfunction()

# The site's stand-alone server script, written into every built site.
kalvo_embed_file(kalvo_tour_core kalvo_tour/site_assets/serve_site.py serve_site_script.hpp
                 serve_site_py)
