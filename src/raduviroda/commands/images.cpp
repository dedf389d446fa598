/*
 * Implements the three image commands. save_image and get_image share one argument check, and both
 * send their parameters dictionary through AddImageParameters with the image timeout. save_image
 * and export_view_image end in ImageReply, which raises the application's failure. get_image
 * instead reads the image description from the reply itself. export_view_image sends named fields
 * rather than a dictionary, and adds the optional ones only when they are set.
 */
#include "commands/images.h"

#include "channel/exchange.h"
#include "module/errors.h"
#include "module/prologue.h"
#include "upload/column_model.h"

#include <string>

namespace raduviroda {

namespace {

// Every export parameter goes into Data; its name into ParameterNames, and the type name of
// its value, when it has one, into ParameterTypes.
bool AddImageParameters(Exchange& exchange, PyObject* parameters) {
    OwnedPyObject names(PyList_New(0));
    OwnedPyObject types(PyList_New(0));
    // Both lists must exist before the loop, since each key is appended as it is read.
    if (!names || !types) return false;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    // PyDict_Next yields a borrowed key and value in the dictionary's order, so ParameterNames
    // keeps that order; an empty dict sends two empty lists.
    while (PyDict_Next(parameters, &position, &key, &value)) {
        if (PyList_Append(names.get(), key) < 0) return false;
        exchange.AddDataItem(key, value);
        ValueType type;
        // A value GuessValueType cannot place adds no type entry. With {"a": 1, "b": x}, where x
        // has no type, two names go out with one type.
        if (GuessValueType(value, type)) {
            OwnedPyObject name(PyUnicode_FromString(TypeName(type)));
            if (!name || PyList_Append(types.get(), name.get()) < 0) return false;
        }
    }
    exchange.AddParam("ParameterNames", names.get());
    exchange.AddParam("ParameterTypes", types.get());
    // The Exchange calls in the loop are not checked, so an exception they set is caught only
    // here, and the caller returns before sending.
    return !PyErr_Occurred();
}

// An application-side failure of an image export is raised: a caller must be able to tell
// that no image was written.
PyObject* ImageReply(PyObject* reply, bool printWarning) {
    PyObject* param = GetParam(reply);
    if (param == nullptr) return nullptr;
    // The warning is printed before the result check, so it shows even when the export then fails.
    if (printWarning) PrintWarningMessage(param);
    if (!CheckApplicationResult(reply, PyExc_RuntimeError)) return nullptr;
    Py_RETURN_NONE;
}

// The argument checks of save_image and get_image, in their order; the message of the first
// that fails, or null. `filePath` is null for get_image, which takes none.
const char* ImageArgumentProblem(PyObject* handle, const char* viewId, const char* filePath,
                                 PyObject* parameters) {
    // The checks run in this order, so an invalid handle is what gets reported even when the view
    // ID is empty too.
    if (!IsValidHandle(handle)) return kInvalidHandle;
    // The s format never yields a null pointer, so only empty text needs catching here.
    if (*viewId == '\0') return "viewID must be a valid string";
    if (filePath != nullptr && *filePath == '\0') return "filepath must be a valid string";
    if (!PyDict_Check(parameters)) {
        return "Parameters for the image export must be given in a dictionary";
    }
    return nullptr;
}

}  // namespace

PyObject* SaveImage(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"object", "viewID", "filepath", "parameters", nullptr};
    PyObject* handle = nullptr;
    const char* viewId = nullptr;
    const char* filePath = nullptr;
    PyObject* parameters = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OssO:save_image", KeywordList(keywords),
                                     &handle, &viewId, &filePath, &parameters)) {
        SetError(ErrorKind::InvalidArgument, kCouldNotParseParameters);
        return nullptr;
    }
    if (const char* problem = ImageArgumentProblem(handle, viewId, filePath, parameters)) {
        SetError(ErrorKind::InvalidArgument, problem);
        return nullptr;
    }
    Exchange exchange(ReadTarget(handle), "SaveImage");
    exchange.AddMessageId();
    exchange.AddParam("ViewID", std::string(viewId));
    exchange.AddParam("FilePath", std::string(filePath));
    // Short-circuit order: a failure while packing the parameters returns before anything is sent.
    if (!AddImageParameters(exchange, parameters) || !exchange.Send(kImageTimeoutMs)) {
        return nullptr;
    }
    return ImageReply(exchange.Reply(), true);
}

PyObject* GetImage(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"object", "viewID", "parameters", nullptr};
    PyObject* handle = nullptr;
    const char* viewId = nullptr;
    PyObject* parameters = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OsO:get_image", KeywordList(keywords), &handle,
                                     &viewId, &parameters)) {
        SetError(ErrorKind::InvalidArgument, kCouldNotParseParameters);
        return nullptr;
    }
    if (const char* problem = ImageArgumentProblem(handle, viewId, nullptr, parameters)) {
        SetError(ErrorKind::InvalidArgument, problem);
        return nullptr;
    }
    Exchange exchange(ReadTarget(handle), "GetImage");
    exchange.AddMessageId();
    exchange.AddParam("ViewID", std::string(viewId));
    if (!AddImageParameters(exchange, parameters) || !exchange.Send(kImageTimeoutMs)) {
        return nullptr;
    }
    PyObject* param = GetParam(exchange.Reply());
    if (param == nullptr) return nullptr;
    PrintWarningMessage(param);
    // The application's failure is raised before the image fields are read, so a refused export
    // never reports missing fields.
    if (!CheckApplicationResult(exchange.Reply(), PyExc_RuntimeError)) return nullptr;
    PyObject* data = FindData(exchange.Reply());
    // Without Data, PixelBuffer counts as missing just like the other three fields, so a reply
    // with sizes but no buffer fails the same way.
    PyObject* items[4] = {PyDict_GetItemString(param, "Height"),
                          PyDict_GetItemString(param, "Width"),
                          PyDict_GetItemString(param, "Channels"),
                          data != nullptr ? PyDict_GetItemString(data, "PixelBuffer") : nullptr};
    for (PyObject* item : items) {
        if (item == nullptr) {
            SetError(ErrorKind::InvalidReply,
                     "Unable to parse response: the image reply lacks Height, Width, "
                     "Channels or PixelBuffer");
            return nullptr;
        }
    }
    // The list keeps the order Height, Width, Channels, PixelBuffer, for example [480, 640, 3,
    // buffer].
    PyObject* result = PyList_New(4);
    if (result == nullptr) return nullptr;
    for (Py_ssize_t i = 0; i < 4; ++i) {
        // The items are borrowed from the reply, and PyList_SetItem takes over one reference each,
        // hence the increment.
        Py_INCREF(items[i]);
        PyList_SetItem(result, i, items[i]);
    }
    return result;
}

PyObject* ExportViewImage(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* const keywords[] = {"object", "viewId", "filePath", "custonName",
                                           "style",  "height", "width",    nullptr};
    PyObject* handle = nullptr;
    // The empty defaults mean that an omitted style or customName sends no StylePath or
    // CustomName.
    const char* viewId = "";
    const char* filePath = "";
    const char* customName = "";
    const char* style = "";
    int height = 0;
    int width = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Oss|ssii:export_view_image",
                                     KeywordList(keywords), &handle, &viewId, &filePath,
                                     &customName, &style, &height, &width)) {
        SetError(ErrorKind::InvalidArgument, kCouldNotParseParameters);
    }
    if (!IsValidHandle(handle)) {
        SetError(ErrorKind::InvalidHandle, kInvalidHandle);
        return nullptr;
    }
    if (viewId == nullptr || *viewId == '\0') {
        SetError(ErrorKind::InvalidArgument, "ViewID was not valid. Please ensure it's a string");
    }
    if (filePath == nullptr || *filePath == '\0') {
        // Both checks run before returning; when both fail, the FilePath message is the one left
        // set.
        PyErr_SetString(ErrorType(ErrorKind::InvalidArgument),
                        "FilePath was not valid. Please ensure it's a string");
    }
    // One exit covers the parse, view ID and file path failures.
    if (PyErr_Occurred()) return nullptr;
    Exchange exchange(ReadTarget(handle), "ExportViewImage");
    exchange.AddParam("ViewName", std::string(viewId));
    exchange.AddParam("FilePath", std::string(filePath));
    exchange.AddMessageId();
    // Zero (the default) and negative sizes add no ImageHeight or ImageWidth.
    if (height > 0) exchange.AddParam("ImageHeight", static_cast<long>(height));
    if (width > 0) exchange.AddParam("ImageWidth", static_cast<long>(width));
    if (*style != '\0') exchange.AddParam("StylePath", std::string(style));
    if (*customName != '\0') exchange.AddParam("CustomName", std::string(customName));
    if (!exchange.Send()) return nullptr;
    // No warning is printed here, unlike in save_image.
    return ImageReply(exchange.Reply(), false);
}

}  // namespace raduviroda
