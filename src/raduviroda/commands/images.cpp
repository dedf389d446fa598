#include "commands/images.h"

#include "module/prologue.h"

namespace raduviroda {

PyObject* SaveImage(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"object", "viewID", "filepath", "parameters", nullptr};
    PyObject* handle = nullptr;
    const char* viewId = nullptr;
    const char* filePath = nullptr;
    PyObject* parameters = nullptr;
    if (!ParseArgumentsAndHandle(args, kwargs, "OssO:save_image", keywords, &handle, &viewId,
                                 &filePath, &parameters)) {
        return nullptr;
    }
    return RaiseNotAvailableYet("save_image");
}

PyObject* GetImage(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"object", "viewID", "parameters", nullptr};
    PyObject* handle = nullptr;
    const char* viewId = nullptr;
    PyObject* parameters = nullptr;
    if (!ParseArgumentsAndHandle(args, kwargs, "OsO:get_image", keywords, &handle, &viewId,
                                 &parameters)) {
        return nullptr;
    }
    return RaiseNotAvailableYet("get_image");
}

PyObject* ExportViewImage(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"object", "viewId", "filePath", "custonName",
                                           "style",  "height", "width",    nullptr};
    PyObject* handle = nullptr;
    const char* viewId = nullptr;
    const char* filePath = nullptr;
    const char* customName = "";
    const char* style = "";
    int height = 0;
    int width = 0;
    if (!ParseArgumentsAndHandle(args, kwargs, "Oss|ssii:export_view_image", keywords, &handle,
                                 &viewId, &filePath, &customName, &style, &height, &width)) {
        return nullptr;
    }
    return RaiseNotAvailableYet("export_view_image");
}

}  // namespace raduviroda
