"""The split of a cuDNN GRU parameter blob into the six weights of the GRU layer.

Blob layout for N units over I inputs: the input matrices W_r, W_z, W_n ([N, I] each, row-major),
the recurrent matrices R_r, R_z, R_n ([N, N] each), then the biases bW_r, bW_z, bW_n, bR_r, bR_z,
bR_n ([N] each). The result holds W_ir ([I + N, 2N], the reset and update gates over [x, h]),
b_ir ([2N]), W_h ([I, N]), b_wh ([N]), R_h ([N, N]) and b_rh ([N]).
"""

from lumeta_oxa._irlift import split_gru_blob


class GRUWeightsConverter:
    def __init__(self, in_units, num_units):
        self.in_units = int(in_units)
        self.num_units = int(num_units)

    def convert_cudnn_memblob_to_tf(self, blob_tensor, num_units, in_units):
        return dict(split_gru_blob(blob_tensor, int(num_units), int(in_units)))
