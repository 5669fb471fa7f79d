// An echo model file as it lies on disk: either refused or read whole, at a
// cost bounded by its size; then the network it describes, either refused or
// made and run once, at a cost bounded by the estimator's limits.
#include <vector>

#include "echo_model_file.h"
#include "estimator_network.h"
#include "fuzz_target.h"

ORVAN_FUZZ_TARGET(echo_model) {
  using namespace orvan::zembra;
  ModelFileError error = ModelFileError::kNone;
  auto model = EchoModelFile::FromBytes(std::vector<uint8_t>(data, data + size), &error);
  if (!model) {
    FUZZ_CHECK(error != ModelFileError::kNone);
    return 0;
  }
  FUZZ_CHECK(error == ModelFileError::kNone && model->bytes().size() == size);
  // What the model holds grows with the file, not with how often its tables
  // are named.
  size_t entries = model->tensors().size() + model->operators().size() + model->inputs().size() +
                   model->outputs().size();
  for (const ModelTensor& tensor : model->tensors()) {
    entries += tensor.shape.size();
    if (tensor.data_size) {
      FUZZ_CHECK(tensor.data >= model->bytes().data() &&
                 tensor.data_size <= size_t(model->bytes().data() + size - tensor.data));
    }
  }
  for (const ModelOperator& op : model->operators()) {
    entries += op.inputs.size() + op.outputs.size();
    for (int32_t index : op.inputs) FUZZ_CHECK(index >= -1 && index < int32_t(model->tensors().size()));
    for (int32_t index : op.outputs) FUZZ_CHECK(index >= -1 && index < int32_t(model->tensors().size()));
  }
  FUZZ_CHECK(entries <= size);

  EstimatorError network_error = EstimatorError::kNone;
  auto network = EstimatorNetwork::Create(*model, &network_error);
  if (!network) {
    FUZZ_CHECK(network_error != EstimatorError::kNone);
    return 0;
  }
  FUZZ_CHECK(network_error == EstimatorError::kNone);
  std::vector<float> features(kEstimatorFeatures), bins(kEstimatorBins);
  for (size_t i = 0; i < features.size(); ++i) features[i] = static_cast<float>(i % 17) * 0.25f;
  network->Run(features.data(), bins.data());
  return 0;
}
