#include "probes/image_attributes.h"

#include <stdint.h>

#include "digests/file_digests.h"
#include "engine/process_item.h"
#include "probes/file_attributes.h"
#include "probes/process_attributes.h"

void ZuCollectImageAttributes(ProcessItem& item) {
  const std::wstring& path = item.ProcessPath;
  // A path that does not name one file by itself gets no file attributes: nothing is opened.
  if (ZuIsPlainFullPath(path)) {
    item.ProcessSignName = ZuGetFileSignName(path);
    uint64_t size = 0;
    item.ProcessFileSize = ZuGetFileSize(path, size) ? size : 0;
    GetFileMd5(path, item.ProcessHash);
    ZuGetFileTimes(path, item.ProcessFileCreationTime, item.ProcessFileChangeTime);
    GetImportHash(path, item.ProcessImpHash);
  }
  item.ProcessCreationTime = ZuGetProcessCreationTimeText(item.ProcessId);
}
