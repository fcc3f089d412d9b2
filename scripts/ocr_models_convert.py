#!/usr/bin/python3
"""Rewrites the PP-OCRv4 detection and recognition ONNX graphs so that OpenCV 4.6's DNN importer
loads them, and so that their nets hold less memory. Weights change only where a scalar scale or
shift is folded into a convolution.

  detection:   Clip nodes get their min/max as attributes instead of constant inputs; every
               hard-swish spelt out as x * Clip(x + 3, 0, 6) / 6 becomes one HardSwish node, and a
               scalar Mul or Add right after a convolution goes into its weights and bias. OpenCV
               runs a HardSwish in place, where the spelt-out form keeps x and x + 3 alive side by
               side, and a folded scale is no layer of its own: the net's layer outputs take some
               15% less memory (about 210 bytes a pixel against 250) and take less time, with the same
               probability map. The model's metadata names this conversion of both files
               ("qelvane.detection_conversion"), so that an older one is known and replaced.
  recognition: the input width is fixed, every Shape chain is folded into the constant it
               yields for that width, rank-3 elementwise constants are broadcast to the full
               shape of the other operand, and the character dictionary is stored in the
               model's metadata ("qelvane.dictionary", one entry per line) so the file carries
               everything the decoder needs; its hard-swishes and scaled convolutions are
               rewritten as the detection's (a net's layer outputs some 4 MB smaller). The two
               files are made and installed together, so the detection's conversion names both.

Deterministic: the same input files give byte-identical output files.

usage: ocr_models_convert.py DET_IN REC_IN KEYS_IN DET_OUT REC_OUT [REC_WIDTH]
       ocr_models_convert.py --current DET   (exit status 0 when DET is this conversion)
       ocr_models_convert.py --spelt-out DET_IN REC_IN KEYS_IN DET_OUT REC_OUT [REC_WIDTH]
           (the conversion without the rewrite for memory, the graphs as the package spells them
           out: to compare answers)
"""
import sys

import numpy as np
import onnx
from onnx import helper, numpy_helper, shape_inference

REC_HEIGHT = 48
# Names the detection graph's rewrite; scripts/ocr-models replaces a model without this value.
DETECTION_CONVERSION = "2"
DEFAULT_REC_WIDTH = 640


def constant_values(graph):
    values = {t.name: numpy_helper.to_array(t) for t in graph.initializer}
    for node in graph.node:
        if node.op_type == "Constant":
            for attr in node.attribute:
                if attr.name == "value":
                    values[node.output[0]] = numpy_helper.to_array(attr.t)
    return values


def attr(node, name, default=None):
    for a in node.attribute:
        if a.name == name:
            return helper.get_attribute_value(a)
    return default


def fix_clip(model):
    graph = model.graph
    values = constant_values(graph)
    for node in graph.node:
        if node.op_type != "Clip" or len(node.input) < 2:
            continue
        lo = float(values[node.input[1]]) if len(node.input) > 1 and node.input[1] else None
        hi = float(values[node.input[2]]) if len(node.input) > 2 and node.input[2] else None
        del node.input[1:]
        if lo is not None:
            node.attribute.append(helper.make_attribute("min", lo))
        if hi is not None:
            node.attribute.append(helper.make_attribute("max", hi))
    drop_unused(graph)


def scalar_value(values, name):
    value = values.get(name)
    if value is None or value.size != 1:
        return None
    return float(value.reshape(-1)[0])


def consumers_of(graph):
    consumers = {}
    for node in graph.node:
        for name in node.input:
            consumers.setdefault(name, []).append(node)
    return consumers


def fuse_hard_swish(model):
    """x * Clip(x + 3, 0, 6) / 6 (Add, Clip, Mul, Div) becomes HardSwish(x)."""
    graph = model.graph
    values = constant_values(graph)
    consumers = consumers_of(graph)
    only = lambda name, op: (len(consumers.get(name, [])) == 1 and consumers[name][0].op_type == op
                             and consumers[name][0])
    fused = []
    for add in graph.node:
        if add.op_type != "Add" or len(add.input) != 2 or scalar_value(values, add.input[1]) != 3.0:
            continue
        x = add.input[0]
        clip = only(add.output[0], "Clip")
        if not clip or (attr(clip, "min"), attr(clip, "max")) != (0.0, 6.0) or len(clip.input) != 1:
            continue
        mul = only(clip.output[0], "Mul")
        if not mul or sorted(mul.input) != sorted([x, clip.output[0]]):
            continue
        div = only(mul.output[0], "Div")
        if not div or scalar_value(values, div.input[1]) != 6.0:
            continue
        fused.append((add, clip, mul, div))
    for add, clip, mul, div in fused:
        index = list(graph.node).index(div)
        graph.node.insert(index, helper.make_node("HardSwish", [add.input[0]], [div.output[0]],
                                                  name=div.name + "_hardswish"))
        for node in (add, clip, mul, div):
            graph.node.remove(node)
    # HardSwish is an operator from opset 14 on; OpenCV's importer takes it whatever the opset.
    drop_unused(graph)
    return len(fused)


def fold_conv_scalars(model):
    """Conv then Mul or Add by a scalar: the scalar goes into the convolution's weights and bias."""
    graph = model.graph
    folded = 0
    while True:
        values = constant_values(graph)
        consumers = consumers_of(graph)
        outputs = {o.name for o in graph.output}
        target = None
        for conv in graph.node:
            if conv.op_type != "Conv" or conv.output[0] in outputs:
                continue
            after = consumers.get(conv.output[0], [])
            if len(after) != 1 or after[0].op_type not in ("Mul", "Add") or len(after[0].input) != 2:
                continue
            other = [name for name in after[0].input if name != conv.output[0]]
            if len(other) != 1 or scalar_value(values, other[0]) is None:
                continue
            if conv.input[1] not in values or (len(conv.input) > 2 and conv.input[2] not in values):
                continue
            target = (conv, after[0], np.float32(scalar_value(values, other[0])))
            break
        if target is None:
            break
        conv, op, k = target
        weights = values[conv.input[1]].astype(np.float32)
        bias = (values[conv.input[2]].astype(np.float32) if len(conv.input) > 2
                else np.zeros(weights.shape[0], np.float32))
        if op.op_type == "Mul":
            weights, bias = weights * k, bias * k
        else:
            bias = bias + k
        w_name, b_name = "%s_w%d" % (conv.output[0], folded), "%s_b%d" % (conv.output[0], folded)
        graph.initializer.append(numpy_helper.from_array(weights, w_name))
        graph.initializer.append(numpy_helper.from_array(bias, b_name))
        del conv.input[1:]
        conv.input.extend([w_name, b_name])
        conv.output[0] = op.output[0]
        graph.node.remove(op)
        folded += 1
    drop_unused(graph)
    return folded


def drop_unused(graph):
    while True:
        used = {i for n in graph.node for i in n.input} | {o.name for o in graph.output}
        dead = [n for n in graph.node if not any(o in used for o in n.output)]
        if not dead:
            break
        for n in dead:
            graph.node.remove(n)
    used = {i for n in graph.node for i in n.input}
    for t in [t for t in graph.initializer if t.name not in used]:
        graph.initializer.remove(t)


def static_shapes(model):
    inferred = shape_inference.infer_shapes(model)
    shapes = {}
    for vi in list(inferred.graph.value_info) + list(inferred.graph.input) + list(inferred.graph.output):
        dims = vi.type.tensor_type.shape.dim
        if all(d.HasField("dim_value") for d in dims) and vi.type.tensor_type.HasField("shape"):
            shapes[vi.name] = [d.dim_value for d in dims]
    for t in model.graph.initializer:
        shapes[t.name] = list(t.dims)
    return shapes


ONNX_TO_NP = {1: np.float32, 6: np.int32, 7: np.int64, 9: np.bool_, 11: np.float64}


def evaluate(node, inputs):
    """Evaluates the small integer ops of a shape chain; None when the op is not one of them."""
    op = node.op_type
    if op == "Cast":
        return inputs[0].astype(ONNX_TO_NP[attr(node, "to")])
    if op == "Slice":
        axes = attr(node, "axes", list(range(inputs[0].ndim)))
        index = [slice(None)] * inputs[0].ndim
        for ax, s, e in zip(axes, attr(node, "starts"), attr(node, "ends")):
            index[ax] = slice(s, e)
        return inputs[0][tuple(index)]
    if op == "Concat":
        return np.concatenate(inputs, axis=attr(node, "axis"))
    if op == "Gather":
        return np.take(inputs[0], inputs[1], axis=attr(node, "axis", 0))
    if op == "Unsqueeze":
        out = inputs[0]
        for ax in sorted(attr(node, "axes")):
            out = np.expand_dims(out, ax)
        return out
    if op == "Squeeze":
        return np.squeeze(inputs[0], axis=tuple(attr(node, "axes")))
    if op in ("Add", "Sub", "Mul", "Div"):
        fn = {"Add": np.add, "Sub": np.subtract, "Mul": np.multiply, "Div": np.floor_divide}[op]
        return fn(inputs[0], inputs[1]).astype(inputs[0].dtype)
    return None


def fold_shapes(model):
    graph = model.graph
    while True:
        shapes = static_shapes(model)
        values = constant_values(graph)
        changed = False
        for idx, node in enumerate(list(graph.node)):
            value = None
            if node.op_type == "Shape" and node.input[0] in shapes:
                value = np.array(shapes[node.input[0]], dtype=np.int64)
            elif node.op_type != "Constant" and node.input and all(i in values for i in node.input):
                value = evaluate(node, [values[i] for i in node.input])
            if value is None:
                continue
            const = helper.make_node("Constant", [], [node.output[0]],
                                     value=numpy_helper.from_array(np.asarray(value), node.output[0] + "_folded"))
            graph.node.remove(node)
            graph.node.insert(idx, const)
            values[node.output[0]] = np.asarray(value)
            changed = True
        if not changed:
            break
    if any(n.op_type == "Shape" for n in graph.node):
        raise SystemExit("recognition graph still has a dynamic Shape after folding")
    drop_unused(graph)


def broadcast_constants(model):
    graph = model.graph
    shapes = static_shapes(model)
    producers = {n.output[0]: n for n in graph.node if n.op_type == "Constant"}
    inits = {t.name: t for t in graph.initializer}
    for node in graph.node:
        if node.op_type not in ("Add", "Sub", "Mul", "Div") or len(node.input) != 2:
            continue
        for k in (0, 1):
            name, other = node.input[k], node.input[1 - k]
            if name not in producers and name not in inits:
                continue
            if other not in shapes or len(shapes[other]) != 3:
                continue
            if name in producers:
                arr = numpy_helper.to_array(attr(producers[name], "value"))
            else:
                arr = numpy_helper.to_array(inits[name])
            target = shapes[other]
            if list(arr.shape) == target or arr.size == 1:
                continue
            full = np.ascontiguousarray(np.broadcast_to(arr, target))
            new_name = name + "_b%d" % len(graph.initializer)
            graph.initializer.append(numpy_helper.from_array(full, new_name))
            node.input[k] = new_name
    drop_unused(graph)


def fix_input_width(model, width):
    inp = model.graph.input[0]
    dims = inp.type.tensor_type.shape.dim
    for d, v in zip(dims, (1, 3, REC_HEIGHT, width)):
        d.Clear()
        d.dim_value = v
    for out in model.graph.output:
        for d in out.type.tensor_type.shape.dim:
            d.Clear()
    del model.graph.value_info[:]


def detection_conversion(path):
    for entry in onnx.load(path, load_external_data=False).metadata_props:
        if entry.key == "qelvane.detection_conversion":
            return entry.value
    return None


def rewrite_for_memory(model, what):
    fix_clip(model)
    if not fuse_hard_swish(model) or not fold_conv_scalars(model):
        raise SystemExit(what + " graph: no hard-swish or no scaled convolution found to rewrite")


def convert(det_in, rec_in, keys_in, det_out, rec_out, width, rewrite=True):
    det = onnx.load(det_in)
    fix_clip(det)
    del det.metadata_props[:]
    if rewrite:
        rewrite_for_memory(det, "detection")
        entry = det.metadata_props.add()
        entry.key, entry.value = "qelvane.detection_conversion", DETECTION_CONVERSION
    onnx.save(det, det_out)

    rec = onnx.load(rec_in)
    fix_input_width(rec, width)
    fold_shapes(rec)
    broadcast_constants(rec)
    if rewrite:
        rewrite_for_memory(rec, "recognition")
    with open(keys_in, encoding="utf-8") as f:
        keys = f.read().split("\n")
    if keys and keys[-1] == "":
        keys.pop()
    del rec.metadata_props[:]
    for key, value in (("qelvane.dictionary", "\n".join(keys)), ("qelvane.input_width", str(width))):
        entry = rec.metadata_props.add()
        entry.key, entry.value = key, value
    onnx.save(rec, rec_out)


def main(argv):
    if len(argv) == 3 and argv[1] == "--current":
        try:
            current = detection_conversion(argv[2]) == DETECTION_CONVERSION
        except Exception:  # a broken or foreign file is no current conversion
            current = False
        raise SystemExit(0 if current else 1)
    rewrite = len(argv) > 1 and argv[1] == "--spelt-out"
    args = argv[2:] if rewrite else argv[1:]
    if len(args) not in (5, 6):
        raise SystemExit(__doc__)
    width = int(args[5]) if len(args) == 6 else DEFAULT_REC_WIDTH
    convert(*args[:5], width, rewrite=not rewrite)


if __name__ == "__main__":
    main(sys.argv)
