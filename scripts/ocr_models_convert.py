#!/usr/bin/python3
"""Rewrites the PP-OCRv4 detection and recognition ONNX graphs so that OpenCV 4.6's DNN importer
loads them. Weights are left untouched; only graph structure changes.

  detection:   Clip nodes get their min/max as attributes instead of constant inputs.
  recognition: the input width is fixed, every Shape chain is folded into the constant it
               yields for that width, rank-3 elementwise constants are broadcast to the full
               shape of the other operand, and the character dictionary is stored in the
               model's metadata ("qelvane.dictionary", one entry per line) so the file carries
               everything the decoder needs.

Deterministic: the same input files give byte-identical output files.

usage: ocr_models_convert.py DET_IN REC_IN KEYS_IN DET_OUT REC_OUT [REC_WIDTH]
"""
import sys

import numpy as np
import onnx
from onnx import helper, numpy_helper, shape_inference

REC_HEIGHT = 48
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


def main(argv):
    if len(argv) not in (6, 7):
        raise SystemExit(__doc__)
    det_in, rec_in, keys_in, det_out, rec_out = argv[1:6]
    width = int(argv[6]) if len(argv) == 7 else DEFAULT_REC_WIDTH

    det = onnx.load(det_in)
    fix_clip(det)
    onnx.save(det, det_out)

    rec = onnx.load(rec_in)
    fix_input_width(rec, width)
    fold_shapes(rec)
    broadcast_constants(rec)
    with open(keys_in, encoding="utf-8") as f:
        keys = f.read().split("\n")
    if keys and keys[-1] == "":
        keys.pop()
    del rec.metadata_props[:]
    for key, value in (("qelvane.dictionary", "\n".join(keys)), ("qelvane.input_width", str(width))):
        entry = rec.metadata_props.add()
        entry.key, entry.value = key, value
    onnx.save(rec, rec_out)


if __name__ == "__main__":
    main(sys.argv)
