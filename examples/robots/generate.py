#!/usr/bin/env python3
"""Writes the bundled robots, arm7.urdf, quadruped.urdf and humanoid.urdf, next to this script.

Every mass property is computed from the solid shape that stands for the link (a cylinder, a box or a
sphere of uniform density), so centres of mass and inertias agree with the geometry. Run it again after
changing a dimension; the URDF files are committed so that nothing needs to run before loading them.
"""

import argparse
import math
import os

HALF_PI = math.pi / 2


def fmt(value):
    """Shortest text that reads back as the same double; -0.0 is written as 0."""
    if value == 0.0:
        return "0"
    text = repr(float(value))
    return text[:-2] if text.endswith(".0") else text


def rounded(values):
    """Computed inertias rounded to twelve significant digits, which keeps the file readable."""
    return tuple(float(f"{v:.12g}") for v in values)


def vec(values):
    return " ".join(fmt(v) for v in values)


# Inertias about the centre of mass, in the shape's own axes, as (ixx, iyy, izz).
def cylinder_inertia(mass, radius, length, axis):
    along = mass * radius * radius / 2.0
    across = mass * (3.0 * radius * radius + length * length) / 12.0
    return tuple(along if a == axis else across for a in "xyz")


def box_inertia(mass, size):
    x, y, z = size
    return (mass * (y * y + z * z) / 12.0, mass * (x * x + z * z) / 12.0, mass * (x * x + y * y) / 12.0)


def sphere_inertia(mass, radius):
    i = 2.0 * mass * radius * radius / 5.0
    return (i, i, i)


# Rotation that takes the z axis of a cylinder geometry onto the named link axis.
CYLINDER_RPY = {"x": (0.0, HALF_PI, 0.0), "y": (HALF_PI, 0.0, 0.0), "z": (0.0, 0.0, 0.0)}


class Link:
    def __init__(self, name, mass, com, inertia, inertia_rpy=(0.0, 0.0, 0.0), geometry=None):
        self.name = name
        self.mass = mass
        self.com = com
        self.inertia = inertia
        self.inertia_rpy = inertia_rpy
        # (xml text of the shape, origin xyz, origin rpy, material name) or None
        self.geometry = geometry

    def xml(self):
        ixx, iyy, izz = rounded(self.inertia)
        lines = [f'  <link name="{self.name}">']
        lines.append("    <inertial>")
        lines.append(f'      <origin xyz="{vec(self.com)}" rpy="{vec(self.inertia_rpy)}"/>')
        lines.append(f'      <mass value="{fmt(self.mass)}"/>')
        lines.append(
            f'      <inertia ixx="{fmt(ixx)}" ixy="0" ixz="0" iyy="{fmt(iyy)}" iyz="0" izz="{fmt(izz)}"/>'
        )
        lines.append("    </inertial>")
        if self.geometry is not None:
            shape, xyz, rpy, material = self.geometry
            for tag in ("visual", "collision"):
                lines.append(f"    <{tag}>")
                lines.append(f'      <origin xyz="{vec(xyz)}" rpy="{vec(rpy)}"/>')
                lines.append(f"      <geometry>{shape}</geometry>")
                if tag == "visual" and material:
                    lines.append(f'      <material name="{material}"/>')
                lines.append(f"    </{tag}>")
        lines.append("  </link>")
        return "\n".join(lines)


def cylinder_link(name, mass, radius, length, axis, com, material="grey", inertia_rpy=(0.0, 0.0, 0.0)):
    shape = f'<cylinder radius="{fmt(radius)}" length="{fmt(length)}"/>'
    return Link(
        name,
        mass,
        com,
        cylinder_inertia(mass, radius, length, axis),
        inertia_rpy,
        (shape, com, CYLINDER_RPY[axis], material),
    )


def joint_xml(name, kind, parent, child, xyz, rpy=(0.0, 0.0, 0.0), axis=None, limit=None):
    lines = [f'  <joint name="{name}" type="{kind}">']
    lines.append(f'    <parent link="{parent}"/>')
    lines.append(f'    <child link="{child}"/>')
    lines.append(f'    <origin xyz="{vec(xyz)}" rpy="{vec(rpy)}"/>')
    if axis is not None:
        lines.append(f'    <axis xyz="{vec(axis)}"/>')
    if limit is not None:
        lower, upper, effort, velocity = limit
        lines.append(
            f'    <limit lower="{fmt(lower)}" upper="{fmt(upper)}" effort="{fmt(effort)}" velocity="{fmt(velocity)}"/>'
        )
    lines.append("  </joint>")
    return "\n".join(lines)


MATERIALS = """  <material name="grey">
    <color rgba="0.6 0.6 0.62 1"/>
  </material>
  <material name="orange">
    <color rgba="0.95 0.45 0.1 1"/>
  </material>
  <material name="black">
    <color rgba="0.1 0.1 0.1 1"/>
  </material>"""


def arm7():
    """A seven-joint arm: shoulder yaw, pitch, roll; elbow; wrist roll, pitch, roll; and a flange."""
    links = [
        cylinder_link("base_link", 4.0, 0.08, 0.15, "z", (0.0, 0.0, 0.075), "black"),
        cylinder_link("link1", 3.5, 0.06, 0.20, "z", (0.0, 0.0, 0.10)),
        cylinder_link("link2", 3.2, 0.06, 0.30, "y", (0.0, -0.15, 0.0), "orange"),
        cylinder_link("link3", 2.0, 0.05, 0.12, "z", (0.0, 0.0, 0.06)),
        # The forearm is slightly offset from the elbow axis and its inertia axes are tilted a little,
        # which gives the inertia tensor off-diagonal terms in link axes.
        cylinder_link("link4", 2.2, 0.05, 0.28, "y", (-0.02, -0.14, 0.0), "orange", (0.05, 0.0, 0.1)),
        cylinder_link("link5", 1.4, 0.045, 0.10, "z", (0.0, 0.0, 0.05)),
        cylinder_link("link6", 1.0, 0.04, 0.10, "y", (0.0, -0.05, 0.0), "grey", (0.0, 0.08, 0.0)),
        cylinder_link("link7", 0.6, 0.04, 0.06, "z", (0.0, 0.0, 0.03), "black"),
        cylinder_link("flange", 0.5, 0.035, 0.04, "z", (0.0, 0.0, 0.02), "black"),
    ]
    # (name, parent, child, xyz, rpy, (lower, upper, effort, velocity))
    joints = [
        ("joint1", "base_link", "link1", (0.0, 0.0, 0.15), (0.0, 0.0, 0.0), (-2.9, 2.9, 87.0, 2.2)),
        ("joint2", "link1", "link2", (0.0, 0.0, 0.20), (-HALF_PI, 0.0, 0.0), (-2.0, 2.0, 87.0, 2.2)),
        ("joint3", "link2", "link3", (0.0, -0.30, 0.0), (HALF_PI, 0.0, 0.0), (-2.9, 2.9, 87.0, 2.5)),
        ("joint4", "link3", "link4", (0.04, 0.0, 0.12), (-HALF_PI, 0.0, 0.0), (-2.6, 2.6, 60.0, 2.5)),
        ("joint5", "link4", "link5", (-0.04, -0.28, 0.0), (HALF_PI, 0.0, 0.0), (-2.9, 2.9, 20.0, 3.0)),
        ("joint6", "link5", "link6", (0.0, 0.0, 0.10), (-HALF_PI, 0.0, 0.0), (-2.1, 2.1, 20.0, 3.0)),
        ("joint7", "link6", "link7", (0.0, -0.10, 0.0), (HALF_PI, 0.0, 0.0), (-3.0, 3.0, 12.0, 3.0)),
    ]
    parts = ['<?xml version="1.0"?>', '<robot name="arm7">', MATERIALS]
    parts += [link.xml() for link in links]
    for name, parent, child, xyz, rpy, limit in joints:
        parts.append(joint_xml(name, "revolute", parent, child, xyz, rpy, (0.0, 0.0, 1.0), limit))
    parts.append(
        joint_xml("flange_joint", "fixed", "link7", "flange", (0.0, 0.0, 0.06), (0.0, 0.0, -math.pi / 4))
    )
    parts.append("</robot>")
    return "\n".join(parts) + "\n"


def quadruped():
    """A floating trunk with four three-joint legs, a fixed foot on each leg and a fixed IMU."""
    trunk_size = (0.50, 0.26, 0.12)
    trunk = Link(
        "trunk",
        10.0,
        (0.01, 0.0, 0.0),
        box_inertia(10.0, trunk_size),
        geometry=(f'<box size="{vec(trunk_size)}"/>', (0.0, 0.0, 0.0), (0.0, 0.0, 0.0), "grey"),
    )
    imu = Link("imu", 0.02, (0.0, 0.0, 0.0), box_inertia(0.02, (0.02, 0.02, 0.01)))
    links = [trunk, imu]
    joints = []
    thigh_length = 0.22
    calf_length = 0.22
    # (prefix, hip x, side sign): front left, front right, rear left, rear right
    for prefix, hip_x, side in (("FL", 0.20, 1.0), ("FR", 0.20, -1.0), ("RL", -0.20, 1.0), ("RR", -0.20, -1.0)):
        hip = cylinder_link(f"{prefix}_hip", 0.7, 0.04, 0.08, "x", (0.0, side * 0.02, 0.0), "black")
        thigh = Link(
            f"{prefix}_thigh",
            1.0,
            (0.0, 0.0, -thigh_length / 2),
            box_inertia(1.0, (0.04, 0.03, thigh_length)),
            geometry=(
                f'<box size="{vec((0.04, 0.03, thigh_length))}"/>',
                (0.0, 0.0, -thigh_length / 2),
                (0.0, 0.0, 0.0),
                "orange",
            ),
        )
        calf = cylinder_link(f"{prefix}_calf", 0.25, 0.015, calf_length, "z", (0.0, 0.0, -calf_length / 2))
        foot = Link(
            f"{prefix}_foot",
            0.06,
            (0.0, 0.0, 0.0),
            sphere_inertia(0.06, 0.02),
            geometry=('<sphere radius="0.02"/>', (0.0, 0.0, 0.0), (0.0, 0.0, 0.0), "black"),
        )
        links += [hip, thigh, calf, foot]
        joints.append(
            joint_xml(f"{prefix}_hip_joint", "revolute", "trunk", hip.name, (hip_x, side * 0.06, 0.0),
                      axis=(1.0, 0.0, 0.0), limit=(-0.8, 0.8, 23.7, 30.0))
        )
        joints.append(
            joint_xml(f"{prefix}_thigh_joint", "revolute", hip.name, thigh.name, (0.0, side * 0.08, 0.0),
                      axis=(0.0, 1.0, 0.0), limit=(-1.0, 3.5, 23.7, 30.0))
        )
        joints.append(
            joint_xml(f"{prefix}_knee_joint", "revolute", thigh.name, calf.name, (0.0, 0.0, -thigh_length),
                      axis=(0.0, 1.0, 0.0), limit=(-2.7, -0.9, 35.5, 20.0))
        )
        joints.append(
            joint_xml(f"{prefix}_foot_joint", "fixed", calf.name, foot.name, (0.0, 0.0, -calf_length))
        )
    joints.append(joint_xml("imu_joint", "fixed", "trunk", "imu", (0.0, 0.0, 0.05)))
    # Links are written in a scrambled order: the loader numbers them from the tree, not the file.
    order = [7, 2, 12, 0, 15, 5, 1, 10, 17, 3, 14, 8, 6, 16, 11, 4, 13, 9]
    assert sorted(order) == list(range(len(links)))
    parts = ['<?xml version="1.0"?>', '<robot name="quadruped">', MATERIALS]
    parts += [links[i].xml() for i in order]
    parts += joints
    parts.append("</robot>")
    return "\n".join(parts) + "\n"


def frame_link(name, mass=0.0, size=(0.02, 0.02, 0.02)):
    """A sensor or a reference frame: a small box, or no inertia at all when it weighs nothing."""
    if mass == 0.0:
        return Link(name, 0.0, (0.0, 0.0, 0.0), (0.0, 0.0, 0.0))
    return Link(name, mass, (0.0, 0.0, 0.0), box_inertia(mass, size))


def add_revolute_chain(links, joints, parent, chain, effort, velocity):
    """Appends a serial chain of revolute joints from `parent`: (joint, child, xyz, axis, (lower, upper), link)."""
    for name, child, xyz, axis, (lower, upper), link in chain:
        links.append(link)
        joints.append(joint_xml(name, "revolute", parent, child, xyz, axis=axis, limit=(lower, upper, effort, velocity)))
        parent = child


def humanoid():
    """A floating pelvis with a two-joint waist, a two-joint neck, two seven-joint arms with a sliding
    gripper finger each and two six-joint legs (32 joints), carrying 27 fixed sensor and reference frames:
    IMUs, cameras and their optical frames, a lidar, force-torque sensors, palms, tool frames, soles, toes,
    heels and markers."""
    links = [
        Link("pelvis", 8.0, (0.0, 0.0, 0.02), box_inertia(8.0, (0.20, 0.30, 0.14)),
             geometry=('<box size="0.2 0.3 0.14"/>', (0.0, 0.0, 0.02), (0.0, 0.0, 0.0), "grey")),
        cylinder_link("waist", 1.2, 0.06, 0.08, "z", (0.0, 0.0, 0.04), "black"),
        Link("torso", 14.0, (0.0, 0.0, 0.20), box_inertia(14.0, (0.24, 0.36, 0.40)),
             geometry=('<box size="0.24 0.36 0.4"/>', (0.0, 0.0, 0.20), (0.0, 0.0, 0.0), "orange")),
        cylinder_link("neck", 0.5, 0.03, 0.08, "z", (0.0, 0.0, 0.04), "black"),
        Link("head", 2.5, (0.02, 0.0, 0.08), sphere_inertia(2.5, 0.11),
             geometry=('<sphere radius="0.11"/>', (0.02, 0.0, 0.08), (0.0, 0.0, 0.0), "grey")),
    ]
    joints = [
        joint_xml("waist_yaw", "revolute", "pelvis", "waist", (0.0, 0.0, 0.09), axis=(0.0, 0.0, 1.0),
                  limit=(-1.0, 1.0, 150.0, 4.0)),
        joint_xml("waist_pitch", "revolute", "waist", "torso", (0.0, 0.0, 0.08), axis=(0.0, 1.0, 0.0),
                  limit=(-0.5, 1.2, 150.0, 4.0)),
        joint_xml("neck_yaw", "revolute", "torso", "neck", (0.0, 0.0, 0.42), axis=(0.0, 0.0, 1.0),
                  limit=(-1.5, 1.5, 20.0, 5.0)),
        joint_xml("neck_pitch", "revolute", "neck", "head", (0.0, 0.0, 0.08), axis=(0.0, 1.0, 0.0),
                  limit=(-0.8, 0.8, 20.0, 5.0)),
    ]
    # (name, parent, xyz, rpy, mass)
    frames = [
        ("pelvis_imu", "pelvis", (0.0, 0.0, 0.05), (0.0, 0.0, 0.0), 0.03),
        ("torso_imu", "torso", (-0.05, 0.0, 0.25), (0.0, 0.0, 0.0), 0.03),
        ("backpack", "torso", (-0.16, 0.0, 0.22), (0.0, 0.0, 0.0), 3.0),
        ("chest_camera", "torso", (0.13, 0.0, 0.30), (0.0, 0.35, 0.0), 0.15),
        ("head_imu", "head", (0.0, 0.0, 0.05), (0.0, 0.0, 0.0), 0.02),
        ("head_lidar", "head", (0.04, 0.0, 0.19), (0.0, 0.0, 0.0), 0.4),
        ("camera_left", "head", (0.10, 0.035, 0.09), (0.0, 0.0, 0.0), 0.05),
        ("camera_left_optical", "camera_left", (0.0, 0.0, 0.0), (-HALF_PI, 0.0, -HALF_PI), 0.0),
        ("camera_right", "head", (0.10, -0.035, 0.09), (0.0, 0.0, 0.0), 0.05),
        ("camera_right_optical", "camera_right", (0.0, 0.0, 0.0), (-HALF_PI, 0.0, -HALF_PI), 0.0),
        ("chest_marker", "torso", (0.12, 0.1, 0.38), (0.0, 0.0, 0.0), 0.0),
    ]
    for side, sign in (("left", 1.0), ("right", -1.0)):
        s = side[0]
        arm = [
            (f"{s}_shoulder_pitch", f"{side}_shoulder", (0.0, sign * 0.21, 0.36), (0.0, 1.0, 0.0), (-3.0, 1.5),
             cylinder_link(f"{side}_shoulder", 1.0, 0.05, 0.08, "y", (0.0, sign * 0.04, 0.0), "black")),
            (f"{s}_shoulder_roll", f"{side}_upper_arm_roll", (0.0, sign * 0.08, 0.0), (1.0, 0.0, 0.0), (-1.5, 1.5),
             cylinder_link(f"{side}_upper_arm_roll", 0.6, 0.045, 0.06, "x", (0.0, 0.0, -0.02), "black")),
            (f"{s}_shoulder_yaw", f"{side}_upper_arm", (0.0, 0.0, -0.04), (0.0, 0.0, 1.0), (-2.5, 2.5),
             cylinder_link(f"{side}_upper_arm", 1.8, 0.045, 0.24, "z", (0.0, 0.0, -0.12), "orange")),
            (f"{s}_elbow", f"{side}_forearm", (0.0, 0.0, -0.26), (0.0, 1.0, 0.0), (-2.4, 0.0),
             cylinder_link(f"{side}_forearm", 1.2, 0.04, 0.22, "z", (0.01, 0.0, -0.11), "orange", (0.0, 0.05, 0.0))),
            (f"{s}_wrist_yaw", f"{side}_wrist_1", (0.0, 0.0, -0.23), (0.0, 0.0, 1.0), (-2.8, 2.8),
             cylinder_link(f"{side}_wrist_1", 0.3, 0.035, 0.04, "z", (0.0, 0.0, -0.02), "black")),
            (f"{s}_wrist_pitch", f"{side}_wrist_2", (0.0, 0.0, -0.04), (0.0, 1.0, 0.0), (-1.2, 1.2),
             cylinder_link(f"{side}_wrist_2", 0.25, 0.03, 0.04, "y", (0.0, 0.0, 0.0), "black")),
            (f"{s}_wrist_roll", f"{side}_hand", (0.0, 0.0, -0.04), (1.0, 0.0, 0.0), (-1.2, 1.2),
             Link(f"{side}_hand", 0.5, (0.0, 0.0, -0.05), box_inertia(0.5, (0.05, 0.09, 0.10)),
                  geometry=('<box size="0.05 0.09 0.1"/>', (0.0, 0.0, -0.05), (0.0, 0.0, 0.0), "grey"))),
        ]
        add_revolute_chain(links, joints, "torso", arm, 60.0, 6.0)
        finger = Link(f"{side}_finger", 0.08, (0.0, 0.0, -0.03), box_inertia(0.08, (0.01, 0.02, 0.06)))
        links.append(finger)
        joints.append(joint_xml(f"{s}_gripper", "prismatic", f"{side}_hand", finger.name, (0.0, 0.0, -0.10),
                                axis=(0.0, sign * 1.0, 0.0), limit=(0.0, 0.04, 40.0, 0.2)))
        frames += [
            (f"{side}_wrist_ft", f"{side}_wrist_2", (0.0, 0.0, -0.03), (0.0, 0.0, 0.0), 0.1),
            (f"{side}_palm", f"{side}_hand", (0.0, 0.0, -0.08), (0.0, 0.0, 0.0), 0.0),
            (f"{side}_tool", f"{side}_palm", (0.0, 0.0, -0.04), (math.pi, 0.0, 0.0), 0.0),
            (f"{side}_elbow_marker", f"{side}_forearm", (0.04, 0.0, -0.02), (0.0, 0.0, 0.0), 0.0),
        ]
        leg = [
            (f"{s}_hip_yaw", f"{side}_hip_1", (0.0, sign * 0.10, -0.06), (0.0, 0.0, 1.0), (-0.8, 0.8),
             cylinder_link(f"{side}_hip_1", 1.0, 0.05, 0.06, "z", (0.0, 0.0, -0.03), "black")),
            (f"{s}_hip_roll", f"{side}_hip_2", (0.0, 0.0, -0.06), (1.0, 0.0, 0.0), (-0.6, 0.6),
             cylinder_link(f"{side}_hip_2", 1.2, 0.05, 0.08, "x", (0.0, 0.0, 0.0), "black")),
            (f"{s}_hip_pitch", f"{side}_thigh", (0.0, 0.0, 0.0), (0.0, 1.0, 0.0), (-2.0, 0.8),
             cylinder_link(f"{side}_thigh", 4.5, 0.07, 0.38, "z", (0.0, sign * 0.01, -0.19), "orange")),
            (f"{s}_knee", f"{side}_shin", (0.0, 0.0, -0.40), (0.0, 1.0, 0.0), (0.0, 2.4),
             cylinder_link(f"{side}_shin", 3.0, 0.05, 0.38, "z", (0.0, 0.0, -0.19), "orange")),
            (f"{s}_ankle_pitch", f"{side}_ankle", (0.0, 0.0, -0.40), (0.0, 1.0, 0.0), (-1.0, 1.0),
             cylinder_link(f"{side}_ankle", 0.4, 0.03, 0.05, "y", (0.0, 0.0, 0.0), "black")),
            (f"{s}_ankle_roll", f"{side}_foot", (0.0, 0.0, 0.0), (1.0, 0.0, 0.0), (-0.5, 0.5),
             Link(f"{side}_foot", 1.1, (0.03, 0.0, -0.05), box_inertia(1.1, (0.24, 0.10, 0.04)),
                  geometry=('<box size="0.24 0.1 0.04"/>', (0.03, 0.0, -0.05), (0.0, 0.0, 0.0), "grey"))),
        ]
        add_revolute_chain(links, joints, "pelvis", leg, 200.0, 8.0)
        frames += [
            (f"{side}_ankle_ft", f"{side}_ankle", (0.0, 0.0, -0.02), (0.0, 0.0, 0.0), 0.2),
            (f"{side}_sole", f"{side}_foot", (0.03, 0.0, -0.07), (0.0, 0.0, 0.0), 0.0),
            (f"{side}_toe", f"{side}_sole", (0.12, 0.0, 0.0), (0.0, 0.0, 0.0), 0.0),
            (f"{side}_heel", f"{side}_sole", (-0.09, 0.0, 0.0), (0.0, 0.0, 0.0), 0.0),
        ]
    for name, parent, xyz, rpy, mass in frames:
        links.append(frame_link(name, mass))
        joints.append(joint_xml(f"{name}_joint", "fixed", parent, name, xyz, rpy))
    parts = ['<?xml version="1.0"?>', '<robot name="humanoid">', MATERIALS]
    parts += [link.xml() for link in links]
    parts += joints
    parts.append("</robot>")
    return "\n".join(parts) + "\n"


def main():
    # No options: the parser only answers --help and refuses anything else, before a file is written.
    argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    ).parse_args()
    here = os.path.dirname(os.path.abspath(__file__))
    for name, text in (("arm7.urdf", arm7()), ("quadruped.urdf", quadruped()), ("humanoid.urdf", humanoid())):
        with open(os.path.join(here, name), "w", encoding="utf-8") as f:
            f.write(text)


if __name__ == "__main__":
    main()
