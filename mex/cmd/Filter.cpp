// 'filter': the filter types of an electrode, their selections and second-order-section
// descriptors; choosing a selection; replacing the last selection with a custom filter.
#include <string>
#include <vector>

#include "kivolib/Commands.h"
#include "kivomex/CommandArgs.h"
#include "kivomex/FrontEndWide.h"
#include "kivomex/Handlers.h"
#include "kivomex/MexUtil.h"
#include "protocol/KivoComboBox.h"
#include "protocol/KivoSosFilterDesc.h"

namespace KivoMexFcn {

namespace {
// Caps the names returned when 'list' is given only an electrode.
constexpr int kMaxFilterNames = 10;
// The order of these names fixes the field indices that StoreDescriptor writes: 0 is the label, 1
// to 11 are the scalars and 12 is the sos matrix.
const char* const kFilterFields[] = {"label",    "lowCutoff",  "highCutoff", "center",    "centerOrder",
                                     "centerFlags", "lowOrder", "lowFlags",   "highOrder", "highFlags",
                                     "maxStages", "numStages",  "sos"};
constexpr int kFilterFieldCount = sizeof kFilterFields / sizeof kFilterFields[0];

// Wraps a property's bytes for the protocol parsers.
kivo::ByteView View(const kv::Property& p) { return kivo::ByteView(p.bytes.data(), p.bytes.size()); }

// A filter type is one setting of the front end's processing: a write to one electrode's
// changes the others'. Said once the write is made.
void WarnSharedFilter(unsigned id, const std::string& type) {
  // The lambda maps each electrode to where its selection of this filter type is stored, or to an
  // empty place when it has none.
  WarnFrontEndWide({id}, {id}, "the filter '" + type + "'", [&type](unsigned e) {
    const kv::Property p = kv::FilterSelection(e, type);
    return p.present() ? SettingPlace{p.module, p.id} : SettingPlace{};
  });
}

// The electrode of a sub-command, refused when it is not a number (with the sub-command's
// usage) or not an electrode of the instrument.
unsigned ElectrodeArg(const mxArray* input, const char* usage) {
  RequireNumbers(input, usage);
  return KnownElectrodeId(input);
}

// Each sub-command's usage goes to ElectrodeArg and RequireNumbers, so a refusal shows the usage
// of the sub-command actually called.
const char kListUsage[] = "usage: kivomex('filter', 'list', elec, [filter type [, select] ])";
const char kSetUsage[] = "usage: kivomex('filter', 'set', elec, filter type, select)";
const char kCustomUsage[] = "usage: kivomex('filter', 'custom', elec, filter type, sos_struct)";

// Element `index` of a filter struct array from a stored descriptor.
void StoreDescriptor(mxArray* out, size_t index, kivo::ByteView stored) {
  // Fields the descriptor lacks are stored as 0. The scalars follow kFilterFields 1 to 11, with
  // maxSections stored under maxStages and sectionCount under numStages.
  const kivo::KivoSosFilterDesc d(stored);
  auto num = [](auto field) { return static_cast<double>(field.value_or(0)); };
  const double scalars[] = {num(d.lowCutoff()),   num(d.highCutoff()), num(d.centerFrequency()),
                            num(d.centerOrder()), num(d.centerFlags()), num(d.lowOrder()),
                            num(d.lowFlags()),    num(d.highOrder()),  num(d.highFlags()),
                            num(d.maxSections()), num(d.sectionCount())};
  mxSetFieldByNumber(out, index, 0, mxCreateString(d.label().c_str()));
  for (int f = 0; f < 11; ++f) mxSetFieldByNumber(out, index, f + 1, DoubleScalar(scalars[f]));
  // The column-major values go straight into MATLAB's column-major storage. For example, two
  // sections give 12 values and a 2 x 6 matrix whose first column holds each section's first
  // coefficient.
  const std::vector<double> rows = d.ToMatrix(kivo::MatrixOrder::ColumnMajor);
  mxArray* sos = mxCreateDoubleMatrix(rows.size() / 6, 6, mxREAL);
  for (size_t i = 0; i < rows.size(); ++i) mxGetPr(sos)[i] = rows[i];
  mxSetFieldByNumber(out, index, 12, sos);
}

// The argument count picks the answer. Three lists the filter type names; four gives the current
// one-based selection and every selection's descriptor; five gives the current selection and one
// descriptor. Two is refused.
void List(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  if (nrhs == 2) Raise(ErrId::kUsage, kListUsage);
  const unsigned id = ElectrodeArg(prhs[2], kListUsage);
  if (nrhs == 5) RequireNumbers(prhs[4], kListUsage);
  if (nrhs == 3) {
    SetOutput(nlhs, plhs, 0, StringRow(kv::FilterNames(id, kMaxFilterNames)));
    return;
  }
  std::string type;
  ReadString(prhs[3], 16, &type);  // longer names are truncated
  const kv::Property stored = kv::FilterSelection(id, type);
  const kivo::KivoComboBox box(View(stored));
  // A type the electrode lacks leaves the property without bytes, which is refused here.
  if (box.Bytes().empty()) Raise(ErrId::kNotFound, "Invalid filter.");
  const unsigned count = box.itemCount().value_or(0);
  const double current = box.selection().value_or(0) + 1.0;

  if (nrhs == 5) {
    // The one-based selection is checked as zero-based: with 3 items, 3 becomes 2 and passes,
    // while 4 becomes 3 and is refused.
    const int s = TruncToInt32(ScalarOf(prhs[4])) - 1;
    if (s < 0 || static_cast<unsigned>(s) >= count) Raise(ErrId::kBadArgument, "Invalid selection");
    mxArray* one = mxCreateStructMatrix(1, 1, kFilterFieldCount, const_cast<const char**>(kFilterFields));
    StoreDescriptor(one, 0, View(kv::FilterDescriptor(id, type, s)));
    SetOutput(nlhs, plhs, 0, DoubleScalar(current));
    SetOutput(nlhs, plhs, 1, one);
    return;
  }
  SetOutput(nlhs, plhs, 0, DoubleScalar(current));
  // The descriptors are read only when a second output can take them.
  if (OutputSlots(nlhs) < 2) return;
  mxArray* all = mxCreateStructMatrix(count, 1, kFilterFieldCount, const_cast<const char**>(kFilterFields));
  for (unsigned s = 0; s < count; ++s) {
    StoreDescriptor(all, s, View(kv::FilterDescriptor(id, type, static_cast<int>(s))));
  }
  SetOutput(nlhs, plhs, 1, all);
}

// The selection is checked against the filter's item count, written zero-based and confirmed. Only
// a confirmed write leads to the shared-setting warning.
void Set(int nrhs, const mxArray* prhs[]) {
  if (nrhs <= 4) Raise(ErrId::kUsage, kSetUsage);
  const unsigned id = ElectrodeArg(prhs[2], kSetUsage);
  RequireNumbers(prhs[4], kSetUsage);
  std::string type;
  ReadString(prhs[3], 10240, &type);
  const kv::Property stored = kv::FilterSelection(id, type);
  const kivo::KivoComboBox box(View(stored));
  if (box.Bytes().empty()) Raise(ErrId::kNotFound, "Invalid filter.");
  const int v = TruncToInt32(ScalarOf(prhs[4]));
  if (v < 1 || v > static_cast<int>(box.itemCount().value_or(0))) Raise(ErrId::kBadArgument, "Invalid filter selection.");
  if (!kv::ConfirmSelection(stored, static_cast<uint16_t>(v - 1))) Raise(LibFailureId(ErrId::kTimeout), "failed to set selection");
  WarnSharedFilter(id, type);
}

// Nine fields are read by name from the struct's first element, so an empty struct array fails on
// its label.
void Custom(int nrhs, const mxArray* prhs[]) {
  if (nrhs <= 4) Raise(ErrId::kUsage, kCustomUsage);
  const mxArray* sos = prhs[4];
  if (!mxIsStruct(sos)) Raise(ErrId::kBadArgument, "invalid sos struct");
  const unsigned id = ElectrodeArg(prhs[2], kCustomUsage);
  std::string type;
  ReadString(prhs[3], 16, &type);

  const char* const names[] = {"label",      "center",      "lowCutoff", "highCutoff", "centerOrder",
                               "lowOrder",   "highOrder",   "numStages", "sos"};
  const mxArray* fields[9];
  for (int f = 0; f < 9; ++f) {
    // The element-count guard keeps mxGetField from being asked for element 0 of an empty struct
    // array.
    fields[f] = mxGetNumberOfElements(sos) > 0 ? mxGetField(sos, 0, names[f]) : nullptr;
    // Every field but the label holds numbers: never a text's character codes.
    if (!fields[f] || (f > 0 && !mxIsDouble(fields[f]))) RaiseF(ErrId::kBadArgument, "invalid sos struct: %s", names[f]);
  }
  // Frequencies are narrowed to float. Orders are converted with TruncToUint32Wrap and then kept
  // to 8 bits, so 300 becomes 44.
  kivo::KivoSosFilterDesc::Fields d;
  ReadString(fields[0], 16, &d.label);
  d.centerFrequency = static_cast<float>(ScalarOf(fields[1]));
  d.lowCutoff = static_cast<float>(ScalarOf(fields[2]));
  d.highCutoff = static_cast<float>(ScalarOf(fields[3]));
  d.centerOrder = static_cast<uint8_t>(TruncToUint32Wrap(ScalarOf(fields[4])));
  d.lowOrder = static_cast<uint8_t>(TruncToUint32Wrap(ScalarOf(fields[5])));
  d.highOrder = static_cast<uint8_t>(TruncToUint32Wrap(ScalarOf(fields[6])));
  // The maximum section count is set to the custom one whatever the struct holds.
  d.maxSections = kivo::KivoSosFilterDesc::kCustomMaxSections;
  // The stages must fit one configuration packet, and "sos" must hold n x 6 values.
  const int64_t n = TruncToInt64(ScalarOf(fields[7]));
  if (n < 0 || n > static_cast<int64_t>(kivo::KivoSosFilterDesc::kMaxWireSections))
    Raise(ErrId::kBadArgument, "invalid sos struct: numStages");
  const std::vector<double> matrix = AllNumbers(fields[8]);
  // Only too few values are refused: with numStages 2, a 1 x 6 sos holds 6 of the 12 values
  // needed, while extra values are accepted.
  if (matrix.size() < static_cast<size_t>(n) * 6) Raise(ErrId::kBadArgument, "invalid sos struct: sos");
  d.sections = kivo::SosSectionsFromMatrix(matrix.data(), static_cast<size_t>(n), kivo::MatrixOrder::ColumnMajor);

  // The descriptor of the filter's last selection is the one replaced.
  if (!kv::SendCustomFilter(id, type, kivo::KivoSosFilterDesc::Build(d))) Raise(ErrId::kNotFound, "Invalid filter.");
  WarnSharedFilter(id, type);
}
}  // namespace

// Dispatches on the sub-command name, read up to 16 characters. An unknown name is a usage error,
// and only 'list' produces outputs.
void Filter(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  if (nrhs == 1) Raise(ErrId::kUsage, "usage: kivomex('filter', cmd ('list', 'set', 'custom')");
  std::string command;
  if (ReadString(prhs[1], 16, &command) == 1) Raise(ErrId::kBadArgument, "invalid filter string");
  if (command == "list") {
    List(nlhs, plhs, nrhs, prhs);
  } else if (command == "set") {
    Set(nrhs, prhs);
  } else if (command == "custom") {
    Custom(nrhs, prhs);
  } else {
    Raise(ErrId::kUsage, "filter string must be 'set', 'list', or 'custom'");
  }
}

}  // namespace KivoMexFcn
