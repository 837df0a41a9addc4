# SPDX-License-Identifier: LGPL-2.1-or-later
# Copies the bundled sample (SAMPLE_SOURCE) to SAMPLE_TREE and adds the empty
# folders of a Blu-ray tree, which git does not keep, so that the tree holds
# exactly the sample and nothing that would end up on the disc besides.
if(NOT SAMPLE_SOURCE OR NOT SAMPLE_TREE)
  message(FATAL_ERROR "sample_tree.cmake needs SAMPLE_SOURCE and SAMPLE_TREE")
endif()
file(REMOVE_RECURSE ${SAMPLE_TREE})
file(COPY ${SAMPLE_SOURCE}/ DESTINATION ${SAMPLE_TREE})
foreach(folder BDMV/AUXDATA BDMV/BDJO BDMV/JAR BDMV/META CERTIFICATE)
  file(MAKE_DIRECTORY ${SAMPLE_TREE}/${folder})
endforeach()
