#version 450
// Declares clip and cull distances it never writes, and outputs beside them.
layout(location = 0) in vec3 position;
layout(location = 0) out vec2 coord;
out gl_PerVertex {
    vec4 gl_Position;
    float gl_PointSize;
    float gl_ClipDistance[4];
    float gl_CullDistance[4];
};
void main() {
    gl_Position = vec4(position, 1.0);
    coord = position.xy;
}
