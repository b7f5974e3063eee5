#version 450
// A data block of mixed members, and inputs and outputs of every served size.
layout(std140, set = 0, binding = 0) uniform Data {
    mat4 model;
    vec3 light;
    float strength;
    vec4 colours[4];
} data;
layout(location = 0) in vec4 position;
layout(location = 1) in vec2 coord;
layout(location = 2) in float weight;
layout(location = 0) out vec3 tint;
layout(location = 1) out float fade;
void main() {
    gl_Position = data.model * position;
    tint = data.colours[int(weight) & 3].rgb * data.light * data.strength + vec3(coord, 0.0);
    fade = weight;
}
